#include "platform/silero/silero_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vocanta::silero {
namespace {

constexpr int kHidden = SileroWeights::kHidden;
constexpr int kPaddedSamples = SileroRunner::kInputSamples + 64;  // reflect padding on the right
constexpr int kStftHop = 128;
constexpr int kStftFrames = (kPaddedSamples - SileroWeights::kStftKernel) / kStftHop + 1;  // 4
constexpr int kBins = SileroWeights::kStftRows / 2;                                        // 129
constexpr int kKernel = 3;

static_assert(kStftFrames == 4);

int roundUp8(int n) { return (n + 7) / 8 * 8; }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

SileroRunner::SileroRunner(const SileroWeights& weights)
    : matrix_columns_(kernels::matrixColumns()),
      stft_basis_(weights.stft_basis),
      decoder_weight_(weights.decoder_weight),
      decoder_bias_(weights.decoder_bias) {
  size_t largest_activation = static_cast<size_t>(kBins) * kStftFrames;
  int largest_k = 0;
  for (int l = 0; l < SileroWeights::kEncoderLayers; ++l) {
    const EncoderLayerShape& shape = kEncoderShapes[l];
    Conv& conv = encoder_[l];
    conv.in = shape.in;
    conv.out = shape.out;
    conv.stride = shape.stride;
    conv.k_len = roundUp8(shape.in * kKernel);
    conv.weight.assign(static_cast<size_t>(conv.out) * conv.k_len, 0.0f);
    for (int o = 0; o < conv.out; ++o) {
      std::copy_n(weights.encoder_weight[l].begin() + static_cast<long>(o) * shape.in * kKernel,
                  shape.in * kKernel, conv.weight.begin() + static_cast<long>(o) * conv.k_len);
    }
    conv.bias = weights.encoder_bias[l];
    largest_activation = std::max(largest_activation, static_cast<size_t>(conv.out) * kStftFrames);
    largest_k = std::max(largest_k, conv.k_len);
  }

  rnn_weight_.resize(static_cast<size_t>(4 * kHidden) * 2 * kHidden);
  rnn_bias_.resize(4 * kHidden);
  for (int row = 0; row < 4 * kHidden; ++row) {
    float* target = rnn_weight_.data() + static_cast<long>(row) * 2 * kHidden;
    std::copy_n(weights.rnn_weight_ih.begin() + static_cast<long>(row) * kHidden, kHidden, target);
    std::copy_n(weights.rnn_weight_hh.begin() + static_cast<long>(row) * kHidden, kHidden,
                target + kHidden);
    rnn_bias_[row] = weights.rnn_bias_ih[row] + weights.rnn_bias_hh[row];
  }

  signal_.assign(kPaddedSamples, 0.0f);
  spectrum_.assign(static_cast<size_t>(SileroWeights::kStftRows) * kStftFrames, 0.0f);
  layer_a_.assign(largest_activation, 0.0f);
  layer_b_.assign(largest_activation, 0.0f);
  columns_.assign(static_cast<size_t>(largest_k) * kStftFrames, 0.0f);
  rnn_input_.assign(2 * kHidden, 0.0f);
  gates_.assign(4 * kHidden, 0.0f);
}

SileroRunner SileroRunner::fromModelBytes(std::string_view bytes) {
  return SileroRunner(parseSileroModel(bytes));
}

int SileroRunner::convolve(const Conv& conv, const float* in, int in_len, float* out) {
  const int out_len = (in_len + 2 - kKernel) / conv.stride + 1;
  // Unfold: column t holds in[i][t·stride + k − 1] at i·3 + k, zero outside the input.
  for (int t = 0; t < out_len; ++t) {
    float* column = columns_.data() + static_cast<long>(t) * conv.k_len;
    for (int i = 0; i < conv.in; ++i) {
      for (int k = 0; k < kKernel; ++k) {
        int position = t * conv.stride + k - 1;
        column[i * kKernel + k] =
            position >= 0 && position < in_len ? in[i * in_len + position] : 0.0f;
      }
    }
    std::fill(column + conv.in * kKernel, column + conv.k_len, 0.0f);
  }
  matrix_columns_(conv.weight.data(), conv.bias.data(), conv.out, conv.k_len, columns_.data(),
                  conv.k_len, out_len, out);
  for (int i = 0; i < conv.out * out_len; ++i) out[i] = std::max(out[i], 0.0f);
  return out_len;
}

float SileroRunner::run(std::span<const float, kInputSamples> input,
                        std::span<float, kStateSize> state) {
  // Reflect padding by 64 on the right, without repeating the edge sample.
  float* signal = signal_.data();
  std::memcpy(signal, input.data(), sizeof(float) * kInputSamples);
  for (int j = 0; j < kPaddedSamples - kInputSamples; ++j) {
    signal[kInputSamples + j] = signal[kInputSamples - 2 - j];
  }

  // STFT as a strided convolution: the four windows overlap inside the signal itself.
  matrix_columns_(stft_basis_.data(), nullptr, SileroWeights::kStftRows, SileroWeights::kStftKernel,
                  signal, kStftHop, kStftFrames, spectrum_.data());
  float* magnitude = layer_a_.data();  // [129][4]
  for (int i = 0; i < kBins * kStftFrames; ++i) {
    float re = spectrum_[i];
    float im = spectrum_[kBins * kStftFrames + i];
    magnitude[i] = std::sqrt(re * re + im * im);
  }

  float* in = layer_a_.data();
  float* out = layer_b_.data();
  int length = kStftFrames;
  for (const Conv& conv : encoder_) {
    length = convolve(conv, in, length, out);
    std::swap(in, out);
  }
  // `in` now holds the 128 encoder features (length 1).

  float* h = state.data();
  float* c = state.data() + kHidden;
  std::copy_n(in, kHidden, rnn_input_.data());
  std::copy_n(h, kHidden, rnn_input_.data() + kHidden);
  matrix_columns_(rnn_weight_.data(), rnn_bias_.data(), 4 * kHidden, 2 * kHidden, rnn_input_.data(),
                  2 * kHidden, 1, gates_.data());

  float logit = decoder_bias_;
  for (int j = 0; j < kHidden; ++j) {
    float input_gate = sigmoid(gates_[j]);
    float forget_gate = sigmoid(gates_[kHidden + j]);
    float cell_gate = std::tanh(gates_[2 * kHidden + j]);
    float output_gate = sigmoid(gates_[3 * kHidden + j]);
    float cell = forget_gate * c[j] + input_gate * cell_gate;
    float hidden = output_gate * std::tanh(cell);
    c[j] = cell;
    h[j] = hidden;
    logit += decoder_weight_[j] * std::max(hidden, 0.0f);
  }
  return sigmoid(logit);
}

}  // namespace vocanta::silero
