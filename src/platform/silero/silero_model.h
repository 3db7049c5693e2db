#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vocanta::silero {

// The model file parsed fine but is not the Silero VAD graph this runner computes: other
// inputs or outputs, or a weight of the 16 kHz branch missing or of another shape.
class IncompatibleModel : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every weight of the 16 kHz branch that one forward pass needs, as row-major float32 arrays
// in the layout of the ONNX file (PyTorch order: convolutions [out][in][kernel], LSTM gate rows
// i, f, g, o).
struct SileroWeights {
  static constexpr int kStftRows = 258;    // 129 real rows, then 129 imaginary rows
  static constexpr int kStftKernel = 256;  // window length
  static constexpr int kHidden = 128;      // LSTM hidden size
  static constexpr int kEncoderLayers = 4;

  std::vector<float> stft_basis;                      // [258, 1, 256]
  std::vector<float> encoder_weight[kEncoderLayers];  // [out, in, 3]
  std::vector<float> encoder_bias[kEncoderLayers];    // [out]
  std::vector<float> rnn_weight_ih;                   // [512, 128]
  std::vector<float> rnn_weight_hh;                   // [512, 128]
  std::vector<float> rnn_bias_ih;                     // [512]
  std::vector<float> rnn_bias_hh;                     // [512]
  std::vector<float> decoder_weight;                  // [1, 128, 1]
  float decoder_bias = 0;                             // [1]
};

// Channel counts of the four encoder convolutions: in → out, and their strides.
struct EncoderLayerShape {
  int in, out, stride;
};
inline constexpr EncoderLayerShape kEncoderShapes[SileroWeights::kEncoderLayers] = {
    {129, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}};

// Parses the bytes of a Silero VAD v6 ONNX file and extracts the 16 kHz weights (the Constant
// nodes of the then-branch of the graph's sample-rate switch). Checks the graph's inputs
// ("input", "state", "sr") and outputs ("output", "stateN") and the shape of every weight.
// Throws IncompatibleModel when the graph is not the expected one, std::runtime_error when the
// bytes are not an ONNX model at all.
SileroWeights parseSileroModel(std::string_view bytes);

}  // namespace vocanta::silero
