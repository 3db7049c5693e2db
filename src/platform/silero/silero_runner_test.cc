#include "platform/silero/silero_runner.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "platform/silero/test_support.h"

namespace vocanta::silero {
namespace {

using testing::modelBytes;
using testing::reshapeWeight;
using testing::rewrittenModel;

// Runs `audio` frame by frame as the detector does: 64 samples of context carried over, the
// last frame padded with zeros.
std::vector<float> probabilities(SileroRunner& runner, const std::vector<float>& audio,
                                 std::array<float, SileroRunner::kStateSize>& state) {
  std::array<float, SileroRunner::kInputSamples> input{};
  state.fill(0.0f);
  std::vector<float> out;
  for (size_t f = 0; f < audio.size(); f += 512) {
    std::copy(input.end() - 64, input.end(), input.begin());
    size_t n = std::min<size_t>(512, audio.size() - f);
    std::fill(input.begin() + 64, input.end(), 0.0f);
    std::copy_n(audio.begin() + static_cast<long>(f), n, input.begin() + 64);
    out.push_back(runner.run(input, state));
  }
  return out;
}

TEST(SileroRunner, MatchesTheOnnxRuntimeOnTheGeneratedSignal) {
  // Reference values from an independent ONNX runtime on the same frames (dev/compare.sh).
  struct Row {
    int frame;
    float probability;
  };
  const Row rows[] = {
      {0, 0.143361f},  {20, 0.008023f}, {31, 0.467073f},  {35, 0.171705f},  {40, 0.794000f},
      {47, 0.397616f}, {55, 0.105147f}, {62, 0.029607f},  {70, 0.030308f},  {78, 0.018759f},
      {86, 0.020064f}, {93, 0.007387f}, {100, 0.005607f}, {110, 0.005313f}, {124, 0.003357f},
  };
  std::string bytes = modelBytes();
  ASSERT_FALSE(bytes.empty()) << "model missing in " << testing::modelFolder();
  SileroRunner runner = SileroRunner::fromModelBytes(bytes);
  std::array<float, SileroRunner::kStateSize> state;
  std::vector<float> p = probabilities(runner, testing::testSignal(), state);
  ASSERT_EQ(p.size(), 125u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frame);
    EXPECT_NEAR(p[row.frame], row.probability, 1e-4);
  }

  // A second pass from a zero state gives the same figures: no state hides in the runner.
  std::array<float, SileroRunner::kStateSize> again;
  EXPECT_EQ(probabilities(runner, testing::testSignal(), again), p);
  EXPECT_EQ(again, state);
}

TEST(SileroRunner, KernelsAgreeWithAPlainProduct) {
  struct Case {
    int rows, k_len, ncols, stride;
    bool bias;
  };
  // The shapes the forward pass uses, and row counts that leave remainders.
  const Case cases[] = {{258, 256, 4, 128, false}, {128, 392, 4, 392, true},
                        {64, 384, 2, 384, true},   {64, 192, 1, 192, true},
                        {512, 256, 1, 256, true},  {13, 16, 3, 16, true},
                        {7, 8, 2, 4, false}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.k_len << " cols " << c.ncols);
    std::vector<float> w(static_cast<size_t>(c.rows) * c.k_len), b(c.rows);
    std::vector<float> x(static_cast<size_t>(c.stride) * (c.ncols - 1) + c.k_len);
    for (float& v : w) v = value(random);
    for (float& v : b) v = value(random);
    for (float& v : x) v = value(random);
    std::vector<kernels::MatrixColumnsFn> variants = {&kernels::portable::matrixColumns,
                                                      kernels::matrixColumns()};
    for (kernels::MatrixColumnsFn kernel : variants) {
      std::vector<float> out(static_cast<size_t>(c.rows) * c.ncols);
      kernel(w.data(), c.bias ? b.data() : nullptr, c.rows, c.k_len, x.data(), c.stride, c.ncols,
             out.data());
      for (int r = 0; r < c.rows; ++r) {
        for (int n = 0; n < c.ncols; ++n) {
          double expected = c.bias ? b[r] : 0.0;
          for (int k = 0; k < c.k_len; ++k) {
            expected += static_cast<double>(w[static_cast<size_t>(r) * c.k_len + k]) *
                        x[static_cast<size_t>(n) * c.stride + k];
          }
          ASSERT_NEAR(out[static_cast<size_t>(r) * c.ncols + n], expected, 1e-4)
              << "row " << r << " column " << n;
        }
      }
    }
  }
}

TEST(SileroRunner, RefusesModelsOfAnotherShape) {
  struct Case {
    const char* what;
    std::function<void(onnx::ModelProto&)> edit;
  };
  const Case cases[] = {
      {"first convolution with kernel 5",
       [](onnx::ModelProto& m) {
         reshapeWeight(m, "encoder.0.reparam_conv.weight", {128, 129, 5});
       }},
      {"LSTM of hidden size 64",
       [](onnx::ModelProto& m) {
         reshapeWeight(m, "decoder.rnn.weight_hh", {256, 64});
       }},
      {"STFT basis of another window",
       [](onnx::ModelProto& m) {
         reshapeWeight(m, "stft.forward_basis_buffer", {514, 1, 512});
       }},
      {"16 kHz weight missing",
       [](onnx::ModelProto& m) {
         onnx::NodeProto* node = testing::findConstant(
             *m.mutable_graph(), "If_0_then_branch__Inline_0__decoder.decoder.2.bias");
         if (node) node->set_output(0, "renamed");
       }},
      {"other graph input",
       [](onnx::ModelProto& m) { m.mutable_graph()->mutable_input(2)->set_name("rate"); }},
      {"other graph output",
       [](onnx::ModelProto& m) { m.mutable_graph()->mutable_output(1)->set_name("state_out"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = rewrittenModel(c.edit);
    ASSERT_FALSE(bytes.empty());
    EXPECT_THROW(SileroRunner::fromModelBytes(bytes), IncompatibleModel);
  }
}

TEST(SileroRunner, ReportsBytesThatAreNoModelAsALoadFailure) {
  try {
    SileroRunner::fromModelBytes("certainly not a protobuf \xff\xff\xff");
    FAIL() << "no error";
  } catch (const IncompatibleModel&) {
    FAIL() << "reported as a format mismatch";
  } catch (const std::runtime_error&) {
  }
}

}  // namespace
}  // namespace vocanta::silero
