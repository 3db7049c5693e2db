#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/silero/silero_kernels.h"
#include "platform/silero/silero_model.h"

namespace vocanta::silero {

// Our own forward pass of Silero VAD v6 at 16 kHz, one 512-sample frame per call:
// reflect padding, STFT magnitude, four convolutions with ReLU, one LSTM step, a linear
// read-out and a sigmoid. Weights are repacked once for the kernels; every call works in
// buffers owned by the runner and allocates nothing.
// Not thread-safe: one runner per task (its scratch buffers are shared between calls).
class SileroRunner {
 public:
  static constexpr int kContextSamples = 64;
  static constexpr int kFrameSamples = 512;
  static constexpr int kInputSamples = kContextSamples + kFrameSamples;  // 576
  static constexpr int kStateSize = 2 * SileroWeights::kHidden;          // h, then c

  explicit SileroRunner(const SileroWeights& weights);

  // Parses an ONNX file's bytes (see parseSileroModel) and builds the runner.
  static SileroRunner fromModelBytes(std::string_view bytes);

  // Runs one frame: `input` holds 64 context samples then 512 new samples; `state` holds the
  // recurrent state [2, 1, 128] (h, then c) and is replaced by the next state. Returns the
  // speech probability of the frame.
  float run(std::span<const float, kInputSamples> input, std::span<float, kStateSize> state);

 private:
  struct Conv {
    int in = 0, out = 0, stride = 1;
    int k_len = 0;              // in · 3 rounded up to a multiple of 8
    std::vector<float> weight;  // [out][k_len], zero-padded rows
    std::vector<float> bias;
  };

  // Convolution with kernel 3 and zero padding 1, then ReLU. `in` is [in][in_len], `out`
  // becomes [out][out_len]; returns out_len.
  int convolve(const Conv& conv, const float* in, int in_len, float* out);

  kernels::MatrixColumnsFn matrix_columns_;
  std::vector<float> stft_basis_;  // [258][256]
  Conv encoder_[SileroWeights::kEncoderLayers];
  std::vector<float> rnn_weight_;  // [512][256]: weight_ih row beside weight_hh row
  std::vector<float> rnn_bias_;    // bias_ih + bias_hh
  std::vector<float> decoder_weight_;
  float decoder_bias_;

  // Scratch, sized once.
  std::vector<float> signal_;    // 640 padded samples
  std::vector<float> spectrum_;  // [258][4]
  std::vector<float> layer_a_;   // activations, alternating between two buffers
  std::vector<float> layer_b_;
  std::vector<float> columns_;    // unfolded convolution input, up to 4 columns
  std::vector<float> rnn_input_;  // [x; h]
  std::vector<float> gates_;      // [512]
};

}  // namespace vocanta::silero
