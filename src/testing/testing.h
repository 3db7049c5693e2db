#pragma once

// Test support shared by the service's tests: temporary data roots, waiting with a deadline,
// free loopback ports, raw HTTP over real sockets, and the service executable run as a child
// process.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace vocanta::testing {

// A loopback port that was free a moment ago (1024 or above).
uint16_t freePort();

// A "Name:   N kB" line of /proc/PID/status, such as "VmRSS:" (resident memory) or "VmHWM:"
// (its peak), in KiB; -1 when the process or the line is missing.
long procStatusKiB(pid_t pid, const char* field);

// Runs `work` in a forked child (exceptions it throws are ignored) and returns how far the
// child's peak resident memory rose above what it held when it started, in KiB; -1 when the
// child could not report. Call it while the test process has one thread.
long childPeakGrowthKiB(const std::function<void()>& work);

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::string raw;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// Parses what a server sent on one connection (status line, headers, the rest as body).
HttpResponse parseResponse(const std::string& raw);

// The "message" of a JSON error body, or a marker with the raw answer when there is none.
std::string errorMessage(const HttpResponse& response);

// The notes of every complete "event: note" chunk of an event stream, in order.
std::vector<nlohmann::json> noteEvents(const std::string& stream);

// Connects to 127.0.0.1:`port`, sends `bytes`, reads until the server closes.
HttpResponse rawExchange(uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A connected client socket for tests that need to pace their writes and reads.
class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  void send(std::string_view bytes);
  // Reads until the server closes or `timeout` passes.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until `needle` has arrived (or the server closes / timeout passes).
  std::string readUntil(const std::string& needle,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything received so far.
  const std::string& received() const { return received_; }
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// The standard request head of a paired browser page.
struct RequestOptions {
  std::string method = "GET";
  std::string path = "/v1/status";
  std::string origin = "http://localhost:14000";
  std::optional<std::string> token;
  bool localHeader = true;
  std::map<std::string, std::string> headers;
  std::string body;
};
std::string buildRequest(uint16_t port, const RequestOptions& options);
// A request of the paired page holding `token`: the standard head with its bearer token.
RequestOptions pairedRequest(const std::string& token, std::string method, std::string path,
                             std::string body = "",
                             std::map<std::string, std::string> headers = {});
// Pairs a page with the service on `port` (POST /v1/pair) and returns its token.
std::string pairWith(uint16_t port);
// One request of the paired page holding `token`, on a connection of its own.
HttpResponse pairedExchange(uint16_t port, const std::string& token, std::string method,
                            std::string path, std::string body = "",
                            std::map<std::string, std::string> headers = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Opens the event stream of note `id` as the paired page holding `token`; the answer is left for
// the caller to read.
std::unique_ptr<Client> openNoteStream(uint16_t port, const std::string& token,
                                       const std::string& id);

// The service executable of the build's application folder, run as a child process with its own
// data root and port. The constructor waits for the service line.
class ServiceProcess {
 public:
  struct Options {
    std::filesystem::path root;
    uint16_t port = 0;  // 0: a free one
    std::vector<std::string> arguments = {};
    std::map<std::string, std::string> environment = {};  // added to the inherited one
    bool waitForStart = true;
    std::filesystem::path executable = {};  // empty: the build's service executable
  };
  explicit ServiceProcess(Options options);
  ~ServiceProcess();

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Waits for the process to end; returns its exit status (or 128 + signal).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill(int signal = 9);
  const std::string& standardOutput();
  const std::string& standardError();

  // Pairs as the default origin and returns the token.
  std::string pair();

 private:
  void drain(std::chrono::milliseconds timeout, const std::string& until = "");
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> status_;
};

// Path of the service executable inside the build's application folder.
std::filesystem::path serviceExecutable();

// Runs a shell command; returns its exit status.
int run(const std::string& command);

// What a shell command printed (standard output and standard error together) and its exit
// status (128 + the signal when a signal ended it).
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult runCapturing(const std::string& command);

// `text` as one word of a shell command line.
std::string shellQuote(std::string_view text);

// Runs the build's `modelFetch` for `repository` (REPO[@REVISION]; it downloads once into its
// cache) and returns the two variables it prints, QUENLO_MODEL_FOLDER and QUENLO_MODEL_DIGESTS.
// Its output goes to files in `scratch`. Throws std::runtime_error, with what it printed, when
// it fails or prints either variable not.
std::map<std::string, std::string> fetchCheckpoint(const std::filesystem::path& modelFetch,
                                                   const std::string& repository,
                                                   const std::filesystem::path& scratch);

// Variables that keep a desktop program's home, settings, caches, runtime sockets (a sound
// server's, the accessibility bus's) and temporary files in folders under `folder`, made here,
// instead of the home folder and /tmp; the accessibility bridge stays off.
std::map<std::string, std::string> privateHomeVariables(const std::filesystem::path& folder);

// This process's environment as "NAME=value" entries, with `variables` set over it: for
// execve() and execvpe() after fork, built before it.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& variables);

}  // namespace vocanta::testing
