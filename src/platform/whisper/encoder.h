#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/whisper/encoder_attention.h"
#include "platform/whisper/model.h"

namespace vocanta::whisper {

// Seconds spent in each stage of Encoder::run, summed over calls (whisper-perf's breakdown):
// wall time, and the process's CPU time (which, divided by the thread count, estimates the
// wall time on cores not shared with other processes). Layer norms include the rounding or
// quantization of their rows.
struct EncoderStages {
  struct Time {
    double wall = 0;
    double cpu = 0;
  };
  Time convolutions;  // both convolutions, GELU and positions
  Time norms;
  Time qkv;        // the query, key and value projections
  Time attention;  // scores, softmax and the weighted sums of values
  Time out;        // the attention's output projection
  Time fc1;        // with GELU
  Time fc2;
};

// The audio encoder: two GELU convolutions, positions, pre-norm transformer blocks, final norm.
// Holds its own scratch space: one Encoder per thread of use. The weights must outlive it.
class Encoder {
 public:
  explicit Encoder(const Weights& weights);

  int inputFrames() const { return 2 * weights_.config.maxSourcePositions; }
  int outputFrames() const { return weights_.config.maxSourcePositions; }

  // mel: [numMelBins][inputFrames()]; out: [outputFrames()][dModel].
  // REQUIRES: blas::initialize().
  void run(const float* mel, float* out);

  // Accumulates the time of each stage of later runs into *stages (null: stop).
  void setStageTimes(EncoderStages* stages) { stages_ = stages; }

 private:
  const Weights& weights_;
  std::vector<float> x_, h_, q_, k_, v_, attn_, ffn_, scores_, columns_;
  // BF16 products: normalised rows rounded once for all readers, and fc1's output.
  std::vector<uint16_t> rounded_, ffnBf16_;
  // 8-bit products: normalised rows quantized once for all readers, and fc1's output.
  std::vector<uint8_t> quantized_, ffnQuantized_;
  std::vector<float> rowScale_, ffnScale_;
  EncoderStages* stages_ = nullptr;
  std::unique_ptr<EncoderAttention> attention_;  // with packed weights
};

}  // namespace vocanta::whisper
