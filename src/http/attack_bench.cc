// The service under the attacks of a hostile local client, measured on a running service:
// GET /v1/status throughput; its latency while thousands of connections trickle headers
// (slowloris) or hold bodies back; resident memory with 5,000 held bodies and after 5,000
// unfinished 16 KB headers close; a body of 8 MiB of "[" and a flat 8 MiB library body.
//   attack_bench [connections (5000)]
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "testing/tool_help.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vocanta::testing;

long residentMiB(pid_t pid) { return procStatusKiB(pid, "VmRSS:") / 1024; }

struct Latency {
  double p50 = 0, p99 = 0;
  int failures = 0;
};

// `count` sequential GET /v1/status, each on its own connection.
Latency statusLatency(uint16_t port, const std::string& request, int count) {
  std::vector<double> all;
  Latency result;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    HttpResponse response = rawExchange(port, request);
    all.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (response.status != 200) ++result.failures;
  }
  std::sort(all.begin(), all.end());
  result.p50 = all[all.size() / 2];
  result.p99 = all[static_cast<size_t>(0.99 * (all.size() - 1))];
  return result;
}

void printLatency(const char* what, const Latency& l) {
  std::printf("  %s: GET /v1/status p50 %.2f ms, p99 %.2f ms, %d not 200\n", what, l.p50, l.p99,
              l.failures);
}

std::vector<std::unique_ptr<Client>> openClients(uint16_t port, int count) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<Client>(port));
  return clients;
}

// Counts the held connections that were answered (and with which status class).
void countAnswers(std::vector<std::unique_ptr<Client>>& clients, int& answered, int& tooMany) {
  answered = tooMany = 0;
  for (auto& c : clients) {
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      std::string head = c->readUntil("\r\n", std::chrono::milliseconds(100));
      ++answered;
      if (head.find(" 429 ") != std::string::npos) ++tooMany;
    }
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: attack_bench [CONNECTIONS]\n"
    "\n"
    "Starts the service of the build (VOCANTA_TEST_APP_DIR names its application folder) with a\n"
    "temporary data folder and measures it under hostile local clients: GET /v1/status\n"
    "throughput; its latency while CONNECTIONS connections (default 5000) trickle headers or\n"
    "hold bodies back; resident memory with held bodies and after unfinished headers close; a\n"
    "body of 8 MiB of \"[\" and a flat 8 MiB library body.\n";

int main(int argc, char** argv) {
  if (answerHelp(argc, argv, kUsage)) return 0;
  int connections = argc > 1 ? std::atoi(argv[1]) : 5000;
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  TempDir root;
  ServiceProcess service({root.path()});
  uint16_t port = service.port();
  std::string token = service.pair();
  RequestOptions statusOptions;
  std::string status = buildRequest(port, statusOptions);
  for (int i = 0; i < 200; ++i) rawExchange(port, status);

  // Throughput: 4 clients, one connection per request.
  {
    const int clients = 4, perClient = 5000;
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (int i = 0; i < perClient; ++i) rawExchange(port, status);
      });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("GET /v1/status: %.0f requests/s (4 clients, %d requests)\n",
                clients * perClient / seconds, clients * perClient);
  }
  printLatency("idle service", statusLatency(port, status, 500));
  std::printf("resident memory at rest: %ld MiB\n", residentMiB(service.pid()));

  // Slowloris: connections that send their head one short line at a time.
  {
    int count = std::min(connections, 4000);
    auto clients = openClients(port, count);
    for (auto& c : clients) c->send("GET /v1/status HTTP/1.1\r\n");
    for (int round = 0; round < 3; ++round) {
      for (auto& c : clients) c->send("X-Slow-" + std::to_string(round) + ": a\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("slowloris, %d connections trickling headers (%ld MiB resident):\n", count,
                residentMiB(service.pid()));
    printLatency("during", statusLatency(port, status, 500));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Slow bodies: connections that pass every check and hold back the last body byte.
  {
    RequestOptions o;
    o.method = "POST";
    o.path = "/v1/notes";
    o.token = token;
    o.headers["Content-Length"] = "131072";
    std::string held = buildRequest(port, o) + std::string(131071, 'x');
    long before = residentMiB(service.pid());
    auto clients = openClients(port, connections);
    for (auto& c : clients) c->send(held);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long with = residentMiB(service.pid());
    int answered = 0, tooMany = 0;
    countAnswers(clients, answered, tooMany);
    std::printf(
        "slow bodies, %d connections holding 131,071 of 131,072 bytes: %ld MiB -> %ld MiB "
        "resident; %d answered at once (%d with 429)\n",
        connections, before, with, answered, tooMany);
    printLatency("during", statusLatency(port, status, 500));
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  after they closed: %ld MiB resident\n", residentMiB(service.pid()));
  }

  // Unfinished header blocks of 16 KB.
  {
    long before = residentMiB(service.pid());
    auto clients = openClients(port, connections);
    std::string head = "GET /v1/status HTTP/1.1\r\nX-Pad: " + std::string(16000, 'p');
    for (auto& c : clients) c->send(head);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long with = residentMiB(service.pid());
    int answered = 0, tooMany = 0;
    countAnswers(clients, answered, tooMany);
    std::printf(
        "unfinished 16 KB headers, %d connections: %ld MiB -> %ld MiB resident; %d "
        "answered at once (%d with 429)\n",
        connections, before, with, answered, tooMany);
    printLatency("during", statusLatency(port, status, 200));
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  after they closed: %ld MiB resident\n", residentMiB(service.pid()));
  }

  // 8 MiB of "[" to the library, then a flat 8 MiB library body with status asked meanwhile.
  {
    RequestOptions o;
    o.method = "POST";
    o.path = "/v1/library/sync";
    o.token = token;
    o.body = std::string(8 << 20, '[');
    long before = residentMiB(service.pid());
    auto t0 = Clock::now();
    HttpResponse deep = rawExchange(port, buildRequest(port, o));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf(
        "8 MiB of \"[\": answered %d in %.1f ms; resident %ld MiB before, %ld MiB after, "
        "peak %ld MiB\n",
        deep.status, ms, before, residentMiB(service.pid()),
        procStatusKiB(service.pid(), "VmHWM:") / 1024);

    o.body = R"({"version":null,"padding":[0)";
    while (o.body.size() < (8 << 20) - 4) o.body += ",0";
    o.body += "]}";
    std::string large = buildRequest(port, o);
    t0 = Clock::now();
    std::thread parse([&] { rawExchange(port, large); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Latency during = statusLatency(port, status, 20);
    parse.join();
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("flat 8 MiB library body: answered in %.0f ms\n", ms);
    printLatency("while it is parsed", during);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("  afterwards: %ld MiB resident\n", residentMiB(service.pid()));
  }
  return 0;
}
