// Kills a process that commits to the library in a loop at random moments and checks that
// every start afterwards finds the last committed library (or, after recovery, the one
// before it), whole and matching its revision.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "library/library_store.h"
#include "testing/temp_dir.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarkerID = "00000000-0000-4000-8000-000000000001";

struct ChildReport {
  std::optional<int64_t> loaded;
  std::optional<int64_t> begun;
  std::optional<int64_t> committed;
};

// The commit loop as a child process whose standard output is a pipe to this process.
class CommitLoop {
 public:
  explicit CommitLoop(const fs::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(VOCANTA_COMMIT_LOOP, VOCANTA_COMMIT_LOOP, root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~CommitLoop() {
    if (pid_ > 0) kill();
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits for the next report line, at most ten seconds; records it. False at the end of
  // output or on time-out.
  bool next() {
    for (;;) {
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        record(buffer_.substr(0, newline));
        buffer_.erase(0, newline + 1);
        return true;
      }
      pollfd poller{fd_, POLLIN, 0};
      int ready = ::poll(&poller, 1, 10'000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // SIGKILL, then collects what was reported before the process died.
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status)) << "the commit loop ended by itself, status " << status;
    while (next()) {
    }
  }

  const ChildReport& report() const { return report_; }
  std::chrono::steady_clock::time_point lastBegin() const { return lastBegin_; }
  std::chrono::steady_clock::time_point lastCommit() const { return lastCommit_; }

 private:
  void record(const std::string& line) {
    std::istringstream in(line);
    char kind = 0;
    int64_t revision = 0;
    if (!(in >> kind >> revision)) return;
    auto now = std::chrono::steady_clock::now();
    if (kind == 'L') report_.loaded = revision;
    if (kind == 'B') {
      report_.begun = revision;
      lastBegin_ = now;
    }
    if (kind == 'C') {
      report_.committed = revision;
      lastCommit_ = now;
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  ChildReport report_;
  std::chrono::steady_clock::time_point lastBegin_, lastCommit_;
};

// The revision number a library claims must match its content.
void expectWhole(const NoteLibrary& library) {
  auto marker = library.entries.find(kMarkerID);
  if (library.revision == 0) {
    EXPECT_EQ(marker, library.entries.end());
    return;
  }
  ASSERT_NE(marker, library.entries.end());
  std::string expected = "r";
  expected += std::to_string(library.revision);
  EXPECT_EQ(marker->second.title, expected);
}

TEST(LibraryCrashTest, KilledCommitsNeverDamageOrLoseTheLibrary) {
  vocanta::testing::TempDir root;
  std::mt19937 random(20240601);
  // How long one commit takes on this machine, learnt as the test goes; kills are spread
  // over that span so that they land before, inside and after the writes.
  double commitMicroseconds = 20'000;

  int64_t lastCommitted = loadLibrary(root.path()).revision;
  int roundsWithCommits = 0;
  int interruptedCommitsOnDisk = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CommitLoop loop(root.path());
    // Let it load, then commit 0 to 2 times, then kill it at a random moment.
    while (!loop.report().loaded) ASSERT_TRUE(loop.next()) << "the commit loop did not start";
    EXPECT_EQ(*loop.report().loaded, lastCommitted);
    int commits = std::uniform_int_distribution<int>(0, 2)(random);
    for (int i = 0; i < commits; ++i) {
      do {
        ASSERT_TRUE(loop.next()) << "the commit loop stopped reporting";
      } while (loop.report().committed.value_or(-1) < lastCommitted + i + 1);
      commitMicroseconds =
          0.8 * commitMicroseconds +
          0.2 * std::chrono::duration<double, std::micro>(loop.lastCommit() - loop.lastBegin())
                    .count();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(
        std::uniform_real_distribution<double>(0, 1.5 * commitMicroseconds)(random))));
    loop.kill();

    const ChildReport& report = loop.report();
    if (report.committed) {
      lastCommitted = *report.committed;
      ++roundsWithCommits;
    }
    // A revision whose commit had begun but was not reported may or may not be on disk.
    std::optional<int64_t> inFlight;
    if (report.begun && *report.begun == lastCommitted + 1) inFlight = report.begun;

    NoteLibrary loaded = loadLibrary(root.path());
    expectWhole(loaded);
    bool expected = loaded.revision == lastCommitted || loaded.revision == lastCommitted - 1 ||
                    (inFlight && loaded.revision == *inFlight);
    ASSERT_TRUE(expected) << "loaded revision " << loaded.revision << ", last committed "
                          << lastCommitted;
    if (inFlight && loaded.revision == *inFlight) ++interruptedCommitsOnDisk;
    lastCommitted = loaded.revision;
  }
  // Temporaries of interrupted writes do not pile up.
  for (const auto& item : fs::directory_iterator(root.path())) {
    std::string name = item.path().filename().string();
    EXPECT_TRUE(name == "library.json" || name == "library.previous.json") << name;
  }
  // The kills must have let the loop commit, or the test proves nothing.
  EXPECT_GT(roundsWithCommits, 100);
  RecordProperty("interrupted_commits_found_on_disk", interruptedCommitsOnDisk);
  RecordProperty("commit_microseconds", static_cast<int>(commitMicroseconds));
}

}  // namespace
}  // namespace vocanta
