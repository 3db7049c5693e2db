// Upload throughput on loopback: one 512 MiB part sent as 2 MiB chunks, then the same part
// resent in full (every chunk verified against the stored bytes), against the disk's own
// sequential write speed measured with dd in the same run; peak resident memory of the service.
// The disk of a virtual machine varies a lot from one run to the next, so every figure is taken
// in several rounds (dd, upload, resend, each round a new note) and the median is reported.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/crypto/random.h"
#include "testing/testing.h"
#include "testing/tool_help.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: upload_bench [MIB [ROUNDS]]\n"
    "\n"
    "Starts the service of the build (VOCANTA_TEST_APP_DIR names its application folder) with a\n"
    "temporary data folder under TMPDIR and, in ROUNDS rounds (default 5), uploads one part of\n"
    "MIB MiB (default 512) as 2 MiB chunks, then resends it whole (every chunk verified against\n"
    "the stored bytes), next to dd's sequential write speed on the same disk. Prints each round\n"
    "and the medians in MB/s, and the service's peak resident memory.\n";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vocanta::testing;
  if (answerHelp(argc, argv, kUsage)) return 0;
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int64_t bytes = mib << 20;
  const int64_t chunk = 2 << 20;
  TempDir root;

  auto ddSpeed = [&] {
    std::string dd = "dd if=/dev/zero of=" + (root.path() / "dd.bin").string() +
                     " bs=2M count=" + std::to_string(mib / 2) + " conv=fdatasync 2>/dev/null";
    auto t0 = Clock::now();
    run(dd);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::filesystem::remove(root.path() / "dd.bin");
    return bytes / seconds / 1e6;
  };

  ServiceProcess service({root.path()});
  std::string token = service.pair();

  std::string data(chunk, '\0');
  std::mt19937_64 random(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(&data[i], &v, 8);
  }
  // One pass over the part; returns its seconds.
  auto pass = [&](const std::string& id) {
    auto start = Clock::now();
    for (int64_t offset = 0; offset < bytes; offset += chunk) {
      // The 2 MiB body is sent from the one buffer, as a browser sends a Blob slice, so the
      // client's copying does not count against the service.
      RequestOptions put;
      put.method = "PUT";
      put.path = "/v1/notes/" + id + "/audio/0";
      put.token = token;
      put.headers = {{"X-Audio-Extension", "wav"},
                     {"X-Audio-Offset", std::to_string(offset)},
                     {"Content-Length", std::to_string(data.size())}};
      Client client(service.port());
      client.send(buildRequest(service.port(), put));
      client.send(data);
      HttpResponse response = parseResponse(client.readAll());
      if (response.status != 200) {
        std::fprintf(stderr, "status %d at %lld: %s\n", response.status, (long long)offset,
                     response.body.c_str());
        std::exit(1);
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  std::vector<double> dd, append, onDisk, verify;
  std::printf("%-6s %12s %12s %14s %12s  (MB/s)\n", "round", "dd", "upload", "until on disk",
              "resend");
  for (int round = 0; round < rounds; ++round) {
    dd.push_back(ddSpeed());
    std::string id = vocanta::crypto::randomUUID();
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    RequestOptions create;
    create.method = "POST";
    create.path = "/v1/notes";
    create.token = token;
    create.body = nlohmann::json{{"id", id}, {"title", "bench"}, {"parts", 1}}.dump();
    rawExchange(service.port(), buildRequest(service.port(), create));

    double appendSeconds = pass(id);
    append.push_back(bytes / appendSeconds / 1e6);
    // The service leaves write-back to the kernel, as dd does until its closing fdatasync; this
    // figure adds the time to put the part on disk, for a like-for-like comparison with dd.
    auto syncStart = Clock::now();
    int part = ::open((root.path() / id / "part-0.wav").c_str(), O_WRONLY | O_CLOEXEC);
    if (part < 0 || ::fdatasync(part) != 0) {
      std::perror("fdatasync part");
      return 1;
    }
    ::close(part);
    double syncSeconds = std::chrono::duration<double>(Clock::now() - syncStart).count();
    onDisk.push_back(bytes / (appendSeconds + syncSeconds) / 1e6);
    verify.push_back(bytes / pass(id) / 1e6);
    std::printf("%-6d %12.1f %12.1f %14.1f %12.1f\n", round + 1, dd.back(), append.back(),
                onDisk.back(), verify.back());

    RequestOptions remove;
    remove.method = "DELETE";
    remove.path = "/v1/notes/" + id;
    remove.token = token;
    rawExchange(service.port(), buildRequest(service.port(), remove));
  }
  double ddMedian = median(dd);
  std::printf("%-6s %12.1f %12.1f %14.1f %12.1f\n", "median", ddMedian, median(append),
              median(onDisk), median(verify));
  std::printf("of dd: upload %.0f%%, until on disk %.0f%%, resend %.0f%%\n",
              100 * median(append) / ddMedian, 100 * median(onDisk) / ddMedian,
              100 * median(verify) / ddMedian);
  std::printf("service peak resident memory: %ld KiB (part of %lld MiB)\n",
              vocanta::testing::procStatusKiB(service.pid(), "VmHWM:"), (long long)mib);
  return 0;
}
