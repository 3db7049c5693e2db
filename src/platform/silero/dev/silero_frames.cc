// Developer tool for compare.sh: runs raw little-endian float32 mono audio through the runner
// frame by frame (64 samples of context carried over, the last frame padded with zeros) and
// prints the per-frame probabilities, the final state and the runner's speed as JSON.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/silero/silero_runner.h"
#include "testing/tool_help.h"

using vocanta::silero::SileroRunner;

namespace {

constexpr const char* kUsage =
    "usage: silero-frames MODEL.onnx AUDIO.f32 [REPEATS]\n"
    "\n"
    "Developer tool for dev/compare.sh: runs raw little-endian float32 16 kHz mono audio through\n"
    "the Silero runner frame by frame (512 samples, 64 of context carried over, the last frame\n"
    "padded with zeros) and prints JSON: the kernel in use, frames per second over REPEATS more\n"
    "passes (default 1), every frame's speech probability and the final state.\n";

}  // namespace

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto slurp = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  std::string model = slurp(argv[1]);
  std::string raw = slurp(argv[2]);
  int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  std::vector<float> audio(raw.size() / sizeof(float));
  std::memcpy(audio.data(), raw.data(), audio.size() * sizeof(float));

  SileroRunner runner = SileroRunner::fromModelBytes(model);
  const size_t frames = (audio.size() + 511) / 512;
  std::vector<float> probabilities(frames);
  std::array<float, SileroRunner::kStateSize> state{};
  std::array<float, SileroRunner::kInputSamples> input{};

  auto runAll = [&] {
    state.fill(0.0f);
    input.fill(0.0f);
    for (size_t f = 0; f < frames; ++f) {
      std::copy(input.end() - 64, input.end(), input.begin());
      size_t n = std::min<size_t>(512, audio.size() - f * 512);
      std::copy_n(audio.begin() + static_cast<long>(f * 512), n, input.begin() + 64);
      std::fill(input.begin() + 64 + static_cast<long>(n), input.end(), 0.0f);
      probabilities[f] = runner.run(input, state);
    }
  };
  runAll();
  auto started = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) runAll();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("{\"kernel\": \"%s\", \"frames_per_second\": %.1f,\n",
              vocanta::silero::kernels::matrixColumnsName(),
              repeats > 0 ? static_cast<double>(frames) * repeats / seconds : 0.0);
  std::printf(" \"probabilities\": [");
  for (size_t f = 0; f < frames; ++f) std::printf("%s%.9g", f ? ", " : "", probabilities[f]);
  std::printf("],\n \"state\": [");
  for (size_t i = 0; i < state.size(); ++i) std::printf("%s%.9g", i ? ", " : "", state[i]);
  std::printf("]}\n");
  return 0;
}
