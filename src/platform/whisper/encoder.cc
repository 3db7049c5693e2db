#include "platform/whisper/encoder.h"

#include <algorithm>

#include "platform/whisper/blas.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper {
namespace {

// y = x W^T + b (+ y when accumulate), then GELU when gelu: packed weights through oneDNN (GELU
// and the sum as post-ops), float32 weights through OpenBLAS.
void product(const Linear& l, const float* x, int rows, float* y, bool accumulate = false,
             bool gelu = false) {
  if (!l.packed.empty()) {
    l.packed.apply(x, rows, l.bias(), y, accumulate, gelu);
    return;
  }
  kernels::linear(x, rows, l.in, l.w.data(), l.bias(), l.out, y, accumulate);
  if (gelu) kernels::gelu(y, static_cast<size_t>(rows) * l.out);
}

// Layer norm straight into BF16 rows: each row is normalised into a buffer that stays in the
// core's L1 cache and rounded from there, so the float rows are never written out, and the
// rounding is done once for every product that reads them.
void layerNormBf16(const float* in, uint16_t* out, int rows, int cols, const Norm& norm) {
  parallelFor(rows, 8, [&](int begin, int end) {
    thread_local std::vector<float> row;
    row.resize(cols);
    for (int r = begin; r < end; ++r) {
      kernels::layerNorm(in + static_cast<size_t>(r) * cols, row.data(), 1, cols, norm.gamma.data(),
                         norm.beta.data());
      floatToBf16(row.data(), out + static_cast<size_t>(r) * cols, cols);
    }
  });
}

}  // namespace

Encoder::Encoder(const Weights& weights) : weights_(weights) { blas::initialize(); }

void Encoder::run(const float* mel, float* out) {
  const ModelConfig& c = weights_.config;
  const int d = c.dModel;
  const int frames = inputFrames();
  const int t = outputFrames();
  const size_t td = static_cast<size_t>(t) * d;
  x_.resize(td);
  h_.resize(static_cast<size_t>(frames) * d);
  q_.resize(td);
  k_.resize(td);
  v_.resize(td);
  attn_.resize(td);
  ffn_.resize(static_cast<size_t>(t) * c.encoderFfn);
  if (!weights_.packed) {
    scores_.resize(kernels::attentionScratch(t, t));
  } else if (!attention_) {
    // Under 8-bit weights the attention itself runs in BF16 where the CPU has it.
    Precision precision = weights_.precision;
    if (precision == Precision::kInt8) {
      precision = backend::isa() >= Isa::kAvx512Bf16 ? Precision::kBf16 : Precision::kF32;
    }
    attention_ =
        std::make_unique<EncoderAttention>(precision, t, c.encoderHeads, d / c.encoderHeads);
  }
  columns_.resize(std::max(static_cast<size_t>(frames) * c.numMelBins * 3, td * 3));

  // conv1 (stride 1) over [mel][frame], then conv2 (stride 2) over [frame][channel].
  kernels::im2col3(mel, frames, c.numMelBins, true, 1, columns_.data());
  product(weights_.conv1, columns_.data(), frames, h_.data(), false, true);
  kernels::im2col3(h_.data(), frames, d, false, 2, columns_.data());
  product(weights_.conv2, columns_.data(), t, x_.data(), false, true);
  for (size_t i = 0; i < td; ++i) x_[i] += weights_.encoderPositions[i];

  const int heads = c.encoderHeads;
  const bool bf16 = weights_.packed && weights_.precision == Precision::kBf16;
  if (bf16) rounded_.resize(td);
  for (const EncoderLayer& layer : weights_.encoder) {
    if (bf16) {
      layerNormBf16(x_.data(), rounded_.data(), t, d, layer.attnNorm);
      layer.q.packed.applyBf16(rounded_.data(), t, layer.q.bias(), q_.data());
      layer.k.packed.applyBf16(rounded_.data(), t, layer.k.bias(), k_.data());
      layer.v.packed.applyBf16(rounded_.data(), t, layer.v.bias(), v_.data());
    } else {
      kernels::layerNorm(x_.data(), h_.data(), t, d, layer.attnNorm.gamma.data(),
                         layer.attnNorm.beta.data());
      product(layer.q, h_.data(), t, q_.data());
      product(layer.k, h_.data(), t, k_.data());
      product(layer.v, h_.data(), t, v_.data());
    }
    if (attention_) {
      attention_->run(q_.data(), k_.data(), v_.data(), attn_.data());
    } else {
      kernels::attention(q_.data(), d, t, k_.data(), v_.data(), d, t, heads, d / heads, -1,
                         attn_.data(), d, scores_.data());
    }
    product(layer.o, attn_.data(), t, x_.data(), true);
    if (bf16) {
      layerNormBf16(x_.data(), rounded_.data(), t, d, layer.mlpNorm);
      layer.fc1.packed.applyBf16(rounded_.data(), t, layer.fc1.bias(), ffn_.data(), false, true);
    } else {
      kernels::layerNorm(x_.data(), h_.data(), t, d, layer.mlpNorm.gamma.data(),
                         layer.mlpNorm.beta.data());
      product(layer.fc1, h_.data(), t, ffn_.data(), false, true);
    }
    product(layer.fc2, ffn_.data(), t, x_.data(), true);
  }
  kernels::layerNorm(x_.data(), out, t, d, weights_.encoderNorm.gamma.data(),
                     weights_.encoderNorm.beta.data());
}

}  // namespace vocanta::whisper
