// Every program of the build answers --help with its usage and exits 0 at once, without doing
// any of its work: nothing is written, no service is started, nothing is generated.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vocanta::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs `program --help` in `folder` with HOME, XDG_DATA_HOME, TMPDIR and the data root all
// inside it. A program still running after the deadline is killed.
Outcome runHelp(const fs::path& program, const fs::path& folder) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ::setenv("TMPDIR", folder.c_str(), 1);
    ::setenv("VOCANTA_LOCAL_ROOT", (folder / "root").c_str(), 1);
    ::unsetenv("QUENLO_LOCAL_ROOT");
    std::string path = program.string();
    char* argv[] = {path.data(), const_cast<char*>("--help"), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  if (!killed) outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return outcome;
}

struct Program {
  const char* name;
  const char* folder;  // under the build folder; empty: the application folder's executable
};

// The programs of the build, by the folder they are built in. build/bin is also listed whole,
// so that a tool added there is checked too.
constexpr Program kPrograms[] = {
    {"VocantaLocal", ""},
    {"vad-probe", "bin"},
    {"silero-frames", "bin"},
    {"whisper-bench", "bin"},
    {"whisper-perf", "bin"},
    {"media_fetch_bench", "bin"},
    {"attack_bench", "bin"},
    {"vocanta_menu_icon", "bin"},
    {"vocanta_av_bench", "bin"},
    {"http_bench", "bin"},
    {"model_validation_bench", "bin"},
    {"model-fetch", "bin"},
    {"upload_bench", "bin"},
    {"transcription-job-bench", "bin"},
    {"library_bench", "bench"},
    {"credentials_bench", "bench"},
    {"library_commit_loop", "tests"},
};

TEST(ToolHelpTest, EveryProgramPrintsItsUsageAndExitsAtOnce) {
  const char* binDir = std::getenv("VOCANTA_TEST_BIN_DIR");
  ASSERT_NE(binDir, nullptr) << "run through ctest";
  const fs::path build = fs::path(binDir).parent_path();

  std::vector<std::pair<std::string, fs::path>> programs;
  std::set<std::string> listed;
  const char* appDir = std::getenv("VOCANTA_TEST_APP_DIR");
  ASSERT_NE(appDir, nullptr) << "run through ctest";
  for (const Program& p : kPrograms) {
    const fs::path path =
        *p.folder ? build / p.folder / p.name : fs::path(appDir) / "Contents" / "MacOS" / p.name;
    // Google Benchmark is optional in the build.
    if (std::string(p.folder) == "bench" && !fs::exists(path)) continue;
    programs.emplace_back(p.name, path);
    listed.insert(p.name);
  }
  for (const auto& entry : fs::directory_iterator(binDir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !listed.count(name)) {
      programs.emplace_back(name, entry.path());
    }
  }

  for (const auto& [name, path] : programs) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(path)) << path;
    TempDir folder;
    const Outcome outcome = runHelp(path, folder.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind("usage: " + name, 0), 0u) << outcome.out;
    EXPECT_GT(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 2)
        << "says what the program does";
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(fs::is_empty(folder.path())) << "wrote into its folder, home or TMPDIR";
  }
}

}  // namespace
}  // namespace vocanta::testing
