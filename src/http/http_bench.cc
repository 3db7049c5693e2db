// Loopback benchmark of the running service: GET /v1/status throughput and latency with
// concurrent clients, and the memory of the process holding 1,000 idle connections.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "testing/tool_help.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: http_bench [CLIENTS [REQUESTS]]\n"
    "\n"
    "Starts the service of the build (VOCANTA_TEST_APP_DIR names its application folder) on a\n"
    "free loopback port with a temporary data folder, sends GET /v1/status from CLIENTS\n"
    "concurrent clients (default 4), REQUESTS each (default 5000), and prints requests per\n"
    "second with the median and 99th percentile latency; then the service's resident memory\n"
    "before and with 1,000 idle connections.\n";

long residentKiB(pid_t pid) { return vocanta::testing::procStatusKiB(pid, "VmRSS:"); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vocanta::testing;
  if (answerHelp(argc, argv, kUsage)) return 0;
  int clients = argc > 1 ? std::atoi(argv[1]) : 4;
  int perClient = argc > 2 ? std::atoi(argv[2]) : 5000;
  rlimit limit{4096, 4096};
  setrlimit(RLIMIT_NOFILE, &limit);

  TempDir root;
  ServiceProcess service({root.path()});
  RequestOptions options;
  std::string request = buildRequest(service.port(), options);

  // Warm-up.
  for (int i = 0; i < 200; ++i) rawExchange(service.port(), request);

  std::vector<std::vector<double>> latencies(clients);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      latencies[c].reserve(perClient);
      for (int i = 0; i < perClient; ++i) {
        auto t0 = Clock::now();
        HttpResponse response = rawExchange(service.port(), request);
        auto t1 = Clock::now();
        if (response.status != 200) std::fprintf(stderr, "unexpected status %d\n", response.status);
        latencies[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<size_t>(q * (all.size() - 1))]; };
  std::printf(
      "GET /v1/status: %zu requests, %d clients, %.0f requests/s, p50 %.0f us, p99 %.0f us\n",
      all.size(), clients, all.size() / seconds, at(0.5), at(0.99));

  long before = residentKiB(service.pid());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(service.port()));
    // Half of them have sent part of a request head, the others nothing.
    if (i % 2) idle.back()->send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long with = residentKiB(service.pid());
  HttpResponse still = rawExchange(service.port(), request);
  std::printf(
      "resident memory: %ld KiB before, %ld KiB with 1000 idle connections (%.2f KiB each); status "
      "still %d\n",
      before, with, (with - before) / 1000.0, still.status);
  return 0;
}
