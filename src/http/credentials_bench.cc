// Cost of one token check and of one pairing with many approvals stored.
//   credentials_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "http/credentials.h"
#include "platform/crypto/random.h"
#include "testing/benchmark_main.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

constexpr const char* kOrigin = "http://localhost:14000";

struct Stored {
  testing::TempDir root;
  std::filesystem::path file;
  std::string lastToken;
};

// A file of `count` approvals as a long-lived installation could hold.
std::unique_ptr<Stored> storedApprovals(size_t count) {
  auto stored = std::make_unique<Stored>();
  stored->file = stored->root.path() / "approved-connections.json";
  std::vector<std::string> hashes;
  hashes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    stored->lastToken = crypto::randomUUID() + crypto::randomUUID();
    hashes.push_back(Credentials::tokenHash(stored->lastToken));
  }
  std::ofstream(stored->file) << nlohmann::json{{kOrigin, hashes}}.dump();
  return stored;
}

void BM_ApprovedToken(benchmark::State& state) {
  auto stored = storedApprovals(static_cast<size_t>(state.range(0)));
  Credentials credentials({kOrigin}, stored->file, 17863);
  std::optional<std::string> header = "Bearer " + stored->lastToken;
  for (auto _ : state) {
    benchmark::DoNotOptimize(credentials.approvedToken(kOrigin, header));
  }
}
BENCHMARK(BM_ApprovedToken)->Arg(1)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_Pairing(benchmark::State& state) {
  auto stored = storedApprovals(static_cast<size_t>(state.range(0)));
  Credentials credentials({kOrigin}, stored->file, 17863);
  for (auto _ : state) benchmark::DoNotOptimize(credentials.issueApprovedToken(kOrigin));
}
// At the bound an origin holds, every pairing rewrites at most that many hashes.
BENCHMARK(BM_Pairing)->Arg(1)->Arg(Credentials::kMaxHashesPerOrigin)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vocanta

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: credentials_bench [Google Benchmark options]\n"
      "\n"
      "Measures the token check against 1, 100,000 and 1,000,000 stored approved connections and\n"
      "one pairing with one and with the per-origin bound of approvals, on a temporary data "
      "folder.\n";
  return vocanta::testing::benchmarkMain(argc, argv, kUsage);
}
