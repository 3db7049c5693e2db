#include "platform/whisper/encoder.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/whisper/blas.h"
#include "platform/whisper/int8_linear.h"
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

// Layer norm straight into the rows the products read: each row is normalised into a buffer
// that stays in the core's L1 cache and handed to convert(r, row) from there, so the float rows
// are never written out, and the conversion is done once for every product that reads them.
template <typename Convert>
void layerNormInto(const float* in, int rows, int cols, const Norm& norm, Convert&& convert) {
  parallelFor(rows, 8, [&](int begin, int end) {
    thread_local std::vector<float> row;
    row.resize(cols);
    for (int r = begin; r < end; ++r) {
      kernels::layerNorm(in + static_cast<size_t>(r) * cols, row.data(), 1, cols, norm.gamma.data(),
                         norm.beta.data());
      convert(r, row.data());
    }
  });
}

// Rounded to BF16.
void layerNormBf16(const float* in, uint16_t* out, int rows, int cols, const Norm& norm) {
  layerNormInto(in, rows, cols, norm, [&](int r, const float* row) {
    floatToBf16(row, out + static_cast<size_t>(r) * cols, cols);
  });
}

// Quantized to 8 bits (kernels::quantizeRow with the offset, as the integer products take them).
void layerNormInt8(const float* in, uint8_t* out, float* scale, int rows, int cols,
                   const Norm& norm) {
  layerNormInto(in, rows, cols, norm, [&](int r, const float* row) {
    scale[r] = kernels::quantizeRow(row, cols, out + static_cast<size_t>(r) * cols, true);
  });
}

// Adds the time since the last mark to a stage when stages are timed.
class StageClock {
 public:
  explicit StageClock(EncoderStages* stages) : stages_(stages) {
    if (stages_ != nullptr) {
      wall_ = Clock::now();
      cpu_ = processCpu();
    }
  }
  void mark(EncoderStages::Time EncoderStages::*stage) {
    if (stages_ == nullptr) return;
    const Clock::time_point now = Clock::now();
    const double cpu = processCpu();
    (stages_->*stage).wall += std::chrono::duration<double>(now - wall_).count();
    (stages_->*stage).cpu += cpu - cpu_;
    wall_ = now;
    cpu_ = cpu;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double processCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
  }
  EncoderStages* stages_;
  Clock::time_point wall_;
  double cpu_ = 0;
};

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

  StageClock clock(stages_);
  // conv1 (stride 1) over [mel][frame], then conv2 (stride 2) over [frame][channel].
  kernels::im2col3(mel, frames, c.numMelBins, true, 1, columns_.data());
  product(weights_.conv1, columns_.data(), frames, h_.data(), false, true);
  kernels::im2col3(h_.data(), frames, d, false, 2, columns_.data());
  product(weights_.conv2, columns_.data(), t, x_.data(), false, true);
  for (size_t i = 0; i < td; ++i) x_[i] += weights_.encoderPositions[i];
  clock.mark(&EncoderStages::convolutions);

  const int heads = c.encoderHeads;
  const bool bf16 = weights_.packed && weights_.precision == Precision::kBf16;
  // 8-bit weights on integer kernels take rows quantized once (without them, floats).
  const bool int8 = weights_.packed && weights_.precision == Precision::kInt8 &&
                    !weights_.encoder.empty() && weights_.encoder[0].q.packed.takesQuantized();
  if (bf16) {
    rounded_.resize(td);
    ffnBf16_.resize(static_cast<size_t>(t) * c.encoderFfn);
  }
  if (!bf16 && !int8) ffn_.resize(static_cast<size_t>(t) * c.encoderFfn);
  if (int8) {
    quantized_.resize(td);
    rowScale_.resize(t);
    ffnQuantized_.resize(static_cast<size_t>(t) * c.encoderFfn);
    ffnScale_.resize(t);
  }
  for (const EncoderLayer& layer : weights_.encoder) {
    if (bf16) {
      layerNormBf16(x_.data(), rounded_.data(), t, d, layer.attnNorm);
      clock.mark(&EncoderStages::norms);
      layer.q.packed.applyBf16(rounded_.data(), t, layer.q.bias(), q_.data());
      layer.k.packed.applyBf16(rounded_.data(), t, layer.k.bias(), k_.data());
      layer.v.packed.applyBf16(rounded_.data(), t, layer.v.bias(), v_.data());
    } else if (int8) {
      layerNormInt8(x_.data(), quantized_.data(), rowScale_.data(), t, d, layer.attnNorm);
      clock.mark(&EncoderStages::norms);
      layer.q.packed.applyQuantized(quantized_.data(), rowScale_.data(), t, layer.q.bias(),
                                    q_.data());
      layer.k.packed.applyQuantized(quantized_.data(), rowScale_.data(), t, layer.k.bias(),
                                    k_.data());
      layer.v.packed.applyQuantized(quantized_.data(), rowScale_.data(), t, layer.v.bias(),
                                    v_.data());
    } else {
      kernels::layerNorm(x_.data(), h_.data(), t, d, layer.attnNorm.gamma.data(),
                         layer.attnNorm.beta.data());
      clock.mark(&EncoderStages::norms);
      product(layer.q, h_.data(), t, q_.data());
      product(layer.k, h_.data(), t, k_.data());
      product(layer.v, h_.data(), t, v_.data());
    }
    clock.mark(&EncoderStages::qkv);
    if (attention_) {
      attention_->run(q_.data(), k_.data(), v_.data(), attn_.data());
    } else {
      kernels::attention(q_.data(), d, t, k_.data(), v_.data(), d, t, heads, d / heads, -1,
                         attn_.data(), d, scores_.data());
    }
    clock.mark(&EncoderStages::attention);
    product(layer.o, attn_.data(), t, x_.data(), true);
    clock.mark(&EncoderStages::out);
    if (bf16) {
      // fc1 writes BF16 rows (GELU and the rounding in oneDNN's output pass) for fc2 to read.
      layerNormBf16(x_.data(), rounded_.data(), t, d, layer.mlpNorm);
      clock.mark(&EncoderStages::norms);
      layer.fc1.packed.applyBf16ToBf16(rounded_.data(), t, layer.fc1.bias(), ffnBf16_.data(), true);
      clock.mark(&EncoderStages::fc1);
      layer.fc2.packed.applyBf16(ffnBf16_.data(), t, layer.fc2.bias(), x_.data(), true);
    } else if (int8) {
      // fc1 quantizes its rows (after GELU) for fc2 as it writes them.
      layerNormInt8(x_.data(), quantized_.data(), rowScale_.data(), t, d, layer.mlpNorm);
      clock.mark(&EncoderStages::norms);
      layer.fc1.packed.applyQuantizedToQuantized(quantized_.data(), rowScale_.data(), t,
                                                 layer.fc1.bias(), true, ffnQuantized_.data(),
                                                 ffnScale_.data());
      clock.mark(&EncoderStages::fc1);
      layer.fc2.packed.applyQuantized(ffnQuantized_.data(), ffnScale_.data(), t, layer.fc2.bias(),
                                      x_.data(), true);
    } else {
      kernels::layerNorm(x_.data(), h_.data(), t, d, layer.mlpNorm.gamma.data(),
                         layer.mlpNorm.beta.data());
      clock.mark(&EncoderStages::norms);
      product(layer.fc1, h_.data(), t, ffn_.data(), false, true);
      clock.mark(&EncoderStages::fc1);
      product(layer.fc2, ffn_.data(), t, x_.data(), true);
    }
    clock.mark(&EncoderStages::fc2);
  }
  kernels::layerNorm(x_.data(), out, t, d, weights_.encoderNorm.gamma.data(),
                     weights_.encoderNorm.beta.data());
  clock.mark(&EncoderStages::norms);
}

}  // namespace vocanta::whisper
