#include "core/browser/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testing/testing.h"

namespace vocanta::browser {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left(Clock::time_point deadline) {
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
}

bool executable(const std::filesystem::path& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 &&
         std::filesystem::is_regular_file(path);
}

}  // namespace

std::optional<std::filesystem::path> findChromium() {
  if (const char* chosen = std::getenv("VOCANTA_CHROMIUM"); chosen && *chosen) {
    if (executable(chosen)) return std::filesystem::path(chosen);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    size_t start = 0;
    while (start <= folders.size()) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      std::filesystem::path candidate =
          std::filesystem::path(folders.substr(start, end - start)) / name;
      if (end > start && executable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return std::nullopt;
}

HeadlessChromium::HeadlessChromium(const std::filesystem::path& executablePath,
                                   const std::filesystem::path& profile,
                                   const std::filesystem::path& log) {
  // A browser that goes away must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::filesystem::create_directories(profile);
  // The browser's home, settings, caches, runtime sockets and temporary files stay in the
  // profile, which the caller removes.
  std::vector<std::string> environment =
      testing::environmentWith(testing::privateHomeVariables(profile));
  int commands[2];
  int answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = {
      executablePath.string(),
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
      "--user-data-dir=" + profile.string(),
      "--remote-debugging-pipe",
      "about:blank",
  };
  std::string logPath = log.string();
  // Everything the child needs is built before fork: it only duplicates descriptors and execs.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int output = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output >= 0) {
      ::dup2(output, 1);
      ::dup2(output, 2);
    }
    // Above 4 first, so that placing them on 3 and 4 cannot overwrite one with the other.
    int in = ::fcntl(commands[0], F_DUPFD, 10);
    int out = ::fcntl(answers[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(commands[0]);
  ::close(answers[1]);
  toBrowser_ = commands[1];
  fromBrowser_ = answers[0];

  try {
    std::string target =
        command("Target.createTarget", {{"url", "about:blank"}}, true).at("targetId");
    session_ = command("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, true)
                   .at("sessionId");
  } catch (...) {
    stop();
    throw;
  }
}

HeadlessChromium::~HeadlessChromium() { stop(); }

void HeadlessChromium::stop() {
  if (pid_ > 0) {
    nlohmann::json close = {{"id", nextId_++}, {"method", "Browser.close"}};
    std::string bytes = close.dump() + '\0';
    [[maybe_unused]] ssize_t n = ::write(toBrowser_, bytes.data(), bytes.size());
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool ended = false;
    while (Clock::now() < deadline) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || done < 0) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Helpers of the browser live in its process group; none may outlive the test.
    ::kill(-pid_, SIGKILL);
    if (!ended) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  toBrowser_ = fromBrowser_ = -1;
}

nlohmann::json HeadlessChromium::command(const std::string& method, nlohmann::json params,
                                         bool browserLevel) {
  int id = nextId_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!browserLevel) message["sessionId"] = session_;
  std::string bytes = message.dump() + '\0';
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::write(toBrowser_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the browser closed its command pipe");
    sent += static_cast<size_t>(n);
  }
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (true) {
    std::optional<nlohmann::json> answer = readMessage(left(deadline));
    if (!answer) throw std::runtime_error("no answer from the browser to " + method);
    if (answer->value("id", -1) != id) {
      dispatch(*answer);
      continue;
    }
    if (answer->contains("error")) {
      throw std::runtime_error(method + " failed: " + (*answer)["error"].dump());
    }
    return answer->value("result", nlohmann::json::object());
  }
}

bool HeadlessChromium::waitFor(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (auto message = readMessage(left(deadline))) dispatch(*message);
  }
  return true;
}

std::optional<nlohmann::json> HeadlessChromium::readMessage(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      std::string text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return nlohmann::json::parse(text);
    }
    pollfd p{fromBrowser_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the browser closed its answer pipe");
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void HeadlessChromium::dispatch(const nlohmann::json& message) {
  if (!message.contains("method") || !onEvent) return;
  if (message.value("sessionId", std::string()) != session_) return;
  onEvent(message["method"].get<std::string>(), message.value("params", nlohmann::json::object()));
}

}  // namespace vocanta::browser
