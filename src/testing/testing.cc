/*
 * Drives the local service from outside, as a child process reached over loopback TCP with
 * hand-built HTTP/1.1 text. A test usually starts a ServiceProcess, gets a token by pairing,
 * builds requests with it and sends them through a Client, whose collected bytes are then parsed
 * into a response or into note events. Client and ServiceProcess keep what they have read, so a
 * later call sees earlier output as well, and they limit their reading by steady-clock deadlines.
 * The remaining helpers run shell commands, measure a child's memory and prepare environments for
 * other programs.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/app_folder.h"
#include "base/text.h"
#include "testing/files.h"

namespace vocanta::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected socket that the caller must close. SOCK_CLOEXEC keeps it from leaking into
// programs started later, which would hold the connection open after the test closes it.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  return fd;
}

}  // namespace

// `field` must include the colon, as in "VmRSS:". std::stol skips the padding and stops at the
// unit, so "VmRSS:   1234 kB" gives 1234. The result is -1 when the process is gone or has no such
// line.
long procStatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Runs `work` in a forked child, so its memory is counted apart from this process and its side
// effects on memory are lost with the child. The result is the child's peak resident size less its
// size at the start: from 20000 to a peak of 84000 is 64000. It is -1 when pipe or fork fails, or
// when the child dies before reporting.
long childPeakGrowthKiB(const std::function<void()>& work) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return -1;
  }
  if (child == 0) {
    ::close(channel[0]);
    long start = procStatusKiB(::getpid(), "VmRSS:");
    try {
      work();
    } catch (...) {
      // Refusing is an answer too: only the memory counts here.
    }
    long growth = procStatusKiB(::getpid(), "VmHWM:") - start;
    // A long is far below the pipe's atomic write size, so it arrives whole. _exit then skips the
    // exit handlers and the buffered output copied from the parent, which would otherwise run or
    // appear twice.
    ssize_t written = ::write(channel[1], &growth, sizeof growth);
    ::_exit(written == static_cast<ssize_t>(sizeof growth) ? 0 : 1);
  }
  ::close(channel[1]);
  long growth = -1;
  // The parent has closed its own write end above, so a child that dies without writing makes this
  // read return 0 instead of blocking forever.
  if (::read(channel[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) {
    growth = -1;
  }
  ::close(channel[0]);
  int status = 0;
  // Reaps the child so that no zombie stays behind; a signal merely restarts the wait.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return growth;
}

// Tries random ports from 20000 to 49999 by binding them on loopback, up to 200 times. The probe
// socket is closed before returning, so the port is not reserved for the caller.
uint16_t freePort() {
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t port = static_cast<uint16_t>(20000 + random() % 30000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port");
}

// Names compare without regard to ASCII case, and the first of several equal headers wins.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (vocanta::text::asciiLower(key) == vocanta::text::asciiLower(name)) return value;
  }
  return std::nullopt;
}

// Splits a response at its first blank line and keeps the body as received, without undoing any
// transfer coding. Text without a blank line is taken as all head with an empty body.
HttpResponse parseResponse(const std::string& raw) {
  HttpResponse response;
  response.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  response.body = end == std::string::npos ? "" : raw.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the code is at 9 to 11 and the
  // reason starts at 13. Any other first line leaves status and reason at their defaults.
  if (statusLine.rfind("HTTP/1.1 ", 0) == 0 && statusLine.size() >= 12) {
    response.status = std::atoi(statusLine.substr(9, 3).c_str());
    response.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
  }
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(": ");
    // Lines without a colon and space are skipped, not reported.
    if (colon != std::string::npos)
      response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next + 2;
  }
  return response;
}

// Parsing without exceptions yields a non-object for bad JSON, which then returns the raw response
// so that a failed comparison shows what came. An "error" member without a string "message" makes
// the JSON library throw.
std::string errorMessage(const HttpResponse& response) {
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "(no error body) " + response.raw;
  return body["error"]["message"].get<std::string>();
}

// Collects the data of the complete note events in `stream`, in order, passing over other events.
// An event whose closing blank line has not arrived is left out, so this can be called again on a
// stream that is still growing.
std::vector<nlohmann::json> noteEvents(const std::string& stream) {
  std::vector<nlohmann::json> out;
  const std::string prefix = "event: note\ndata: ";
  size_t pos = 0;
  while (true) {
    size_t start = stream.find(prefix, pos);
    if (start == std::string::npos) break;
    size_t end = stream.find("\n\n", start + prefix.size());
    if (end == std::string::npos) break;
    out.push_back(
        nlohmann::json::parse(stream.substr(start + prefix.size(), end - start - prefix.size())));
    pos = end + 2;
  }
  return out;
}

Client::Client(uint16_t port) : fd_(connectTo(port)) {}

Client::~Client() { close(); }

// Resetting the descriptor makes a second call harmless, such as the destructor's after an
// explicit close.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::send(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, where SIGPIPE would kill the test.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the server may have answered and closed already
    }
    sent += static_cast<size_t>(n);
  }
}

// Returns everything received on this connection so far, whether the needle came, the time ran
// out, the peer closed or an error occurred; the caller has to check which. A needle already
// received by an earlier call returns at once. An empty needle never matches, so reading goes on
// to the close or the deadline.
std::string Client::readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Searching the whole buffer again finds a needle that was split between two reads.
  while (needle.empty() || received_.find(needle) == std::string::npos) {
    // The remaining time is worked out anew for each poll, so a slow trickle of bytes cannot
    // stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received_.append(buffer, static_cast<size_t>(n));
  }
  return received_;
}

std::string Client::readAll(std::chrono::milliseconds timeout) { return readUntil("", timeout); }

// The answer counts as finished when the server closes; a connection it keeps open costs the full
// timeout.
HttpResponse rawExchange(uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout) {
  Client client(port);
  client.send(bytes);
  return parseResponse(client.readAll(timeout));
}

std::string buildRequest(uint16_t port, const RequestOptions& options) {
  std::string request = options.method + " " + options.path + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!options.origin.empty()) request += "Origin: " + options.origin + "\r\n";
  if (options.localHeader) request += "X-Quenlo-Local: 1\r\n";
  if (options.token) request += "Authorization: Bearer " + *options.token + "\r\n";
  for (const auto& [name, value] : options.headers) request += name + ": " + value + "\r\n";
  // A Content-Length given by the caller replaces the computed one, which lets a test send a
  // length that does not match the body. Otherwise POST, PUT and PATCH carry one even for an empty
  // body, as "Content-Length: 0".
  bool explicitLength = false;
  for (const auto& [name, value] : options.headers)
    explicitLength |= vocanta::text::asciiLower(name) == "content-length";
  if (!explicitLength && (!options.body.empty() || options.method == "POST" ||
                          options.method == "PUT" || options.method == "PATCH")) {
    request += "Content-Length: " + std::to_string(options.body.size()) + "\r\n";
  }
  request += "\r\n" + options.body;
  return request;
}

RequestOptions pairedRequest(const std::string& token, std::string method, std::string path,
                             std::string body, std::map<std::string, std::string> headers) {
  RequestOptions options;
  options.method = std::move(method);
  options.path = std::move(path);
  options.token = token;
  options.body = std::move(body);
  options.headers = std::move(headers);
  return options;
}

HttpResponse pairedExchange(uint16_t port, const std::string& token, std::string method,
                            std::string path, std::string body,
                            std::map<std::string, std::string> headers,
                            std::chrono::milliseconds timeout) {
  RequestOptions options =
      pairedRequest(token, std::move(method), std::move(path), std::move(body), std::move(headers));
  return rawExchange(port, buildRequest(port, options), timeout);
}

// Returns as soon as the request is sent. Nothing has been read yet, so the caller reads the
// response head and the events from the client.
std::unique_ptr<Client> openNoteStream(uint16_t port, const std::string& token,
                                       const std::string& id) {
  auto client = std::make_unique<Client>(port);
  client->send(buildRequest(port, pairedRequest(token, "GET", "/v1/notes/" + id + "/stream")));
  return client;
}

// Sends the pairing request without a token and returns the one in the answer; `at` throws when
// the answer has none.
std::string pairWith(uint16_t port) {
  RequestOptions options;
  options.method = "POST";
  options.path = "/v1/pair";
  options.body = R"({"connect":true})";
  HttpResponse response = rawExchange(port, buildRequest(port, options));
  if (response.status != 200) throw std::runtime_error("pairing failed: " + response.raw);
  return nlohmann::json::parse(response.body).at("token").get<std::string>();
}

std::filesystem::path serviceExecutable() {
  const char* app = std::getenv("VOCANTA_TEST_APP_DIR");
  if (!app) throw std::runtime_error("VOCANTA_TEST_APP_DIR is not set (run through ctest)");
  return app_folder::program(app, app_folder::kServiceExecutable);
}

// Starts the service with both output streams on pipes. Arguments and variables are prepared
// before the fork, and the caller's variables are added to the inherited environment.
ServiceProcess::ServiceProcess(Options options) {
  port_ = options.port ? options.port : freePort();
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string executable =
      options.executable.empty() ? serviceExecutable().string() : options.executable.string();
  std::vector<std::string> args{executable};
  for (const auto& a : options.arguments) args.push_back(a);
  std::map<std::string, std::string> environment = options.environment;
  // Set after copying the caller's map, so that the service listens on the port this object
  // connects to.
  environment["QUENLO_LOCAL_PORT"] = std::to_string(port_);
  if (!options.root.empty()) environment["VOCANTA_LOCAL_ROOT"] = options.root.string();
  // Read before the fork: a child whose parent has died is handed to another process, and it can
  // tell only by comparing with this value.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The service ends with the test, also when the test is killed (and at once when the test
    // ended before the signal was asked for).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::unsetenv("QUENLO_LOCAL_ROOT");
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    // The pointers refer into `args`, which must stay unchanged until execv, and the list must end
    // with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (options.waitForStart) {
    // Waits up to 30 s for the first full line of output. A service that exits early closes its
    // pipes, which ends the wait sooner, and its output goes into the exception.
    drain(std::chrono::seconds(30), "\n");
    if (stdout_.find("Vocanta local service:") == std::string::npos) {
      throw std::runtime_error("service did not start: " + stdout_ + stderr_);
    }
  }
}

// Kills a service that is still running and reaps it. The pipes are closed last because `wait`
// still drains them.
ServiceProcess::~ServiceProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Moves output from both pipes into the buffers until standard output contains `until`, the time
// is up or both pipes are closed. Both are read in the same loop because a full pipe would block
// the service in its write.
void ServiceProcess::drain(std::chrono::milliseconds timeout, const std::string& until) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (!until.empty() && stdout_.find(until) != std::string::npos) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0) return;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      // Once the writer is gone and the pipe is empty, poll reports POLLHUP without POLLIN; the
      // read then returns 0 and marks the end.
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        char buffer[4096];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<size_t>(n));
          open = true;
        }
      } else {
        open = true;
      }
    }
    if (!open && until.empty()) return;
    if (!open) return;
  }
}

// Returns the exit code, or -1 when the process is still running after `timeout`. A child can be
// reaped just once, so the result is stored and later calls return it.
int ServiceProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Fetches what the service wrote just before it ended. The limit matters when a process it
      // started still holds a pipe open.
      drain(std::chrono::milliseconds(200));
      // A death by signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return *status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServiceProcess::kill(int signal) {
  // After reaping, the system may give the same pid to another process, so no signal is sent then.
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

// Spends up to 50 ms collecting new output. The reference is to the growing buffer, so text from
// earlier calls is still in it.
const std::string& ServiceProcess::standardOutput() {
  drain(std::chrono::milliseconds(50));
  return stdout_;
}

const std::string& ServiceProcess::standardError() {
  drain(std::chrono::milliseconds(50));
  return stderr_;
}

std::string ServiceProcess::pair() { return pairWith(port_); }

// A shell ended by a signal gives 128, whichever signal it was.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

CommandResult runCapturing(const std::string& command) {
  CommandResult result;
  // The leading exec redirects the shell itself, so the errors of all commands in the string are
  // captured; a trailing 2>&1 would cover just the last one.
  FILE* pipe = ::popen(("exec 2>&1; " + command).c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::map<std::string, std::string> fetchCheckpoint(const std::filesystem::path& modelFetch,
                                                   const std::string& repository,
                                                   const std::filesystem::path& scratch) {
  const std::filesystem::path out = scratch / "model-fetch.out";
  const std::filesystem::path err = scratch / "model-fetch.err";
  // The two streams go to separate files so that progress or warnings on stderr cannot be mistaken
  // for variables.
  const std::string command = shellQuote(modelFetch.string()) + " " + shellQuote(repository) +
                              " > " + shellQuote(out.string()) + " 2> " + shellQuote(err.string());
  if (int status = run(command); status != 0) {
    throw std::runtime_error("model-fetch " + repository + " failed (" + std::to_string(status) +
                             "): " + readFile(err));
  }
  std::map<std::string, std::string> variables;
  std::istringstream lines(readFile(out));
  for (std::string line; std::getline(lines, line);) {
    for (const char* name : {"QUENLO_MODEL_FOLDER", "QUENLO_MODEL_DIGESTS"}) {
      const std::string prefix = std::string(name) + "=";
      // Everything after the first equals sign is the value, so a path containing one stays whole.
      // If a name is printed twice, the later line wins.
      if (line.rfind(prefix, 0) == 0) variables[name] = line.substr(prefix.size());
    }
  }
  if (variables.size() != 2) {
    throw std::runtime_error("model-fetch " + repository +
                             " printed no model folder: " + readFile(out) + readFile(err));
  }
  return variables;
}

std::map<std::string, std::string> privateHomeVariables(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path home = folder / "home", runtime = folder / "runtime", tmp = folder / "tmp";
  for (const fs::path& made : {home, runtime, tmp}) fs::create_directories(made);
  // The XDG rules require a runtime folder that its owner alone can enter, and create_directories
  // leaves the mode to the umask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // The XDG folders are set one by one because inherited values would take precedence over HOME.
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"TMPDIR", tmp.string()},
          {"NO_AT_BRIDGE", "1"}};
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& variables) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // The inherited entry is dropped instead of followed by a second one, since with duplicate
    // names it depends on the reader which counts.
    if (!variables.contains(std::string(text.substr(0, text.find('='))))) {
      environment.emplace_back(text);
    }
  }
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  return environment;
}

// Inside single quotes the shell interprets nothing, so just the quote itself needs care: it
// closes the string, adds an escaped quote and opens it again. it's becomes 'it'\''s', and empty
// text becomes '', which still counts as an argument.
std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace vocanta::testing
