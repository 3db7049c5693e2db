#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/whisper/backend.h"
#include "platform/whisper/config.h"
#include "platform/whisper/int8_linear.h"
#include "platform/whisper/packed_linear.h"
#include "platform/whisper/safetensors.h"

namespace vocanta::whisper {

// Weights of one projection: w [out][in], b [out] or empty (no bias). Exactly one of w, w16,
// w8 and packed holds the weights.
struct Linear {
  int in = 0;
  int out = 0;
  std::vector<float> w;       // empty when the weights are kept as half floats or packed
  std::vector<uint16_t> w16;  // the same as interleaved half floats (kernels::interleaveHalf)
  kernels::Int8Weights w8;    // the same as 8-bit integers (kernels::quantizeInt8)
  PackedLinear packed;        // prepared for many-row products, or empty
  std::vector<float> b;
  const float* bias() const { return b.empty() ? nullptr : b.data(); }
};

struct Norm {
  std::vector<float> gamma;
  std::vector<float> beta;
};

struct EncoderLayer {
  Norm attnNorm;
  Linear q, k, v, o;
  Norm mlpNorm;
  Linear fc1, fc2;
};

struct DecoderLayer {
  Norm selfNorm;
  Linear q, k, v, o;
  Norm crossNorm;
  Linear crossQ, crossK, crossV, crossO;
  Norm mlpNorm;
  Linear fc1, fc2;
};

// All weights, laid out for the kernels: the two convolutions as [out][in * 3] matrices
// (channel-major taps, as the checkpoint stores them). Unpacked weights are float32 (converted
// once at load) and run through OpenBLAS.
struct Weights {
  ModelConfig config;
  // The products' precision when the many-row products' weights are packed (`packed`).
  bool packed = false;
  Precision precision = Precision::kF32;
  Linear conv1, conv2;
  std::vector<float> encoderPositions;  // [maxSourcePositions][d]
  std::vector<EncoderLayer> encoder;
  Norm encoderNorm;
  std::vector<float> tokenEmbedding;  // [vocab][d], also the output projection
  // The same as interleaved half floats (kernels::interleaveHalf) or as 8-bit integers
  // (kernels::quantizeInt8); then the above is empty.
  std::vector<uint16_t> tokenEmbedding16;
  kernels::Int8Weights tokenEmbedding8;
  // The output projection when the checkpoint stores one of its own ("proj_out.weight",
  // [vocab][d]), in one of the same three forms; all empty when it is tied to the embedding.
  std::vector<float> outputProjection;
  std::vector<uint16_t> outputProjection16;
  kernels::Int8Weights outputProjection8;
  bool separateOutput() const {
    return !outputProjection.empty() || !outputProjection16.empty() || !outputProjection8.empty();
  }
  std::vector<float> decoderPositions;  // [maxTargetPositions][d]
  std::vector<DecoderLayer> decoder;
  Norm decoderNorm;

  size_t parameterCount() const;
};

// Supplies one tensor by its checkpoint name, checked against the expected shape, widened
// into `out`. Throws std::runtime_error for a missing tensor or a shape mismatch.
using TensorSource =
    std::function<void(const std::string& name, const std::vector<int64_t>& shape, float* out)>;

// Builds the weights from tensors named as in the transformers Whisper checkpoints
// ("model.encoder.conv1.weight", "model.decoder.layers.0.self_attn.k_proj.weight", ...).
// With `halfDecoder`, packDecoderHalf's packing is done tensor by tensor as they are read, so
// the single-precision copies never all exist at once. With `products` (a requested precision,
// resolved by backend::resolve), the weights of the many-row products (encoder, cross-attention
// keys and values) are packed for oneDNN the same way; without it every such weight stays
// float32 (the reference path). Under kInt8 every projection and the token embedding are
// quantized as they are read, and nothing else of them is kept.
// With `separateOutput`, "proj_out.weight" is read as the output projection; without it the
// token embedding is also the output projection (tied, as in the published checkpoints).
Weights buildWeights(const ModelConfig& config, const TensorSource& source,
                     bool halfDecoder = false, std::optional<Precision> products = std::nullopt,
                     bool separateOutput = false);

// The name of a separate output projection in a checkpoint.
inline constexpr char kOutputProjection[] = "proj_out.weight";

// Keeps the weights a decoder step reads (its projections and the token embedding) as half
// floats when every value is exactly a half float, as in the published F16 checkpoints: one
// step reads half the bytes, with the same numbers. Other tensors stay as they are.
void packDecoderHalf(Weights& weights);

// Throws std::runtime_error naming the first tensor of the layout that the file lacks or holds
// in another shape (a separate output projection included, when the file has one); checked
// before anything is allocated for the weights.
void checkLayout(const ModelConfig& config, const SafetensorsFile& file);

// A source reading a safetensors file; each tensor's pages are given back once widened.
TensorSource fileSource(const SafetensorsFile& file);

// Names and shapes of every tensor a checkpoint of this shape holds, in checkpoint order.
std::vector<std::pair<std::string, std::vector<int64_t>>> checkpointLayout(
    const ModelConfig& config);

}  // namespace vocanta::whisper
