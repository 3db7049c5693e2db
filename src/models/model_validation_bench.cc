// Measures validation against the system's sha256sum on the same file in the same run, and
// the time of a validation the stamp cache answers. Both hash runs read the file warm from the
// page cache after one untimed read, so the figures compare hashing, not the disk.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/model_validation.h"
#include "testing/temp_dir.h"
#include "testing/tool_help.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vocanta::DigestTable;
using vocanta::LocalTranscriptionModel;

namespace {

constexpr const char* kUsage =
    "usage: model_validation_bench [--size-mib N] [--folder DIR]\n"
    "\n"
    "Writes a model file of N MiB (default 1024) into DIR/validation-bench (default: a\n"
    "temporary folder under TMPDIR), removed afterwards, and compares the service's model\n"
    "validation with sha256sum on it (MB/s, goal at least 0.9 times sha256sum), then times\n"
    "a validation that the stamp cache answers (goal below 1 ms).\n";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string runSha256sum(const fs::path& file, double* elapsed) {
  std::string command = "sha256sum '" + file.string() + "'";
  auto start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char out[128] = {0};
  size_t n = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  *elapsed = seconds(Clock::now() - start);
  return std::string(out, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  uint64_t sizeMiB = 1024;
  fs::path base;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mib")) sizeMiB = std::stoull(argv[i + 1]);
    if (!std::strcmp(argv[i], "--folder")) base = argv[i + 1];
  }
  vocanta::testing::TempDir temp;
  fs::path folder = (base.empty() ? temp.path() : base) / "validation-bench";
  fs::create_directories(folder);
  fs::path file = folder / "model.safetensors";

  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint64_t state = 88172645463325252ull;
    for (uint64_t m = 0; m < sizeMiB; ++m) {
      for (size_t i = 0; i < block.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&block[i], &state, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const double megabytes = double(sizeMiB) * 1048576.0 / 1e6;

  double warm = 0;
  std::string digest = runSha256sum(file, &warm);  // warms the page cache
  double systemTime = 0;
  runSha256sum(file, &systemTime);
  DigestTable digests{{"model.safetensors", digest}};

  vocanta::models::ValidatedFiles cache;
  auto start = Clock::now();
  bool cached =
      vocanta::models::validateModel(folder, LocalTranscriptionModel::turbo, digests, cache);
  double ourTime = seconds(Clock::now() - start);

  constexpr int kHits = 1000;
  start = Clock::now();
  bool allHits = true;
  for (int i = 0; i < kHits; ++i) {
    allHits &=
        vocanta::models::validateModel(folder, LocalTranscriptionModel::turbo, digests, cache);
  }
  double hitTime = seconds(Clock::now() - start) / kHits;

  std::printf("file: %llu MiB\n", static_cast<unsigned long long>(sizeMiB));
  std::printf("sha256sum:      %8.1f MB/s (%.3f s)\n", megabytes / systemTime, systemTime);
  std::printf("validateModel:  %8.1f MB/s (%.3f s)%s\n", megabytes / ourTime, ourTime,
              cached ? " (unexpected cache hit)" : "");
  std::printf("ratio:          %8.2fx (goal >= 0.9x)\n", systemTime / ourTime);
  std::printf("cache hit:      %8.1f us per validation%s (goal < 1000 us)\n", hitTime * 1e6,
              allHits ? "" : " (MISSES)");
  fs::remove_all(folder);
  return 0;
}
