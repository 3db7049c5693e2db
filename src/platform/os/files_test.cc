#include "platform/os/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace vocanta::os {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

TEST(ReadSmallFileTest, FifoIsRefusedWithoutWaitingForAWriter) {
  testing::TempDir root;
  fs::path fifo = root.path() / "library.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the read block, a writer opens and closes the FIFO after a while so that the test
  // ends (with an empty text instead of a refusal).
  std::atomic<bool> done = false;
  std::thread unblock([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (!done) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::optional<std::string> text = readSmallFile(fifo);
  int error = errno;
  done = true;
  unblock.join();
  EXPECT_FALSE(text);
  EXPECT_EQ(error, EINVAL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ReadSmallFileTest, LinksAreFollowedOnlyWhenAsked) {
  testing::TempDir root;
  writeText(root.path() / "real.json", "{}");
  fs::create_symlink(root.path() / "real.json", root.path() / "note.json");
  fs::create_directory(root.path() / "folder");
  EXPECT_FALSE(readSmallFile(root.path() / "note.json"));
  EXPECT_EQ(readSmallFile(root.path() / "note.json", Links::kFollow), "{}");
  EXPECT_EQ(readSmallFile(root.path() / "real.json"), "{}");
  EXPECT_FALSE(readSmallFile(root.path() / "folder"));
  EXPECT_FALSE(readSmallFile(root.path() / "missing"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(ReadSmallFileTest, AFileOverTheLimitIsNotRead) {
  testing::TempDir root;
  writeText(root.path() / "ten.txt", "0123456789");
  EXPECT_EQ(readSmallFile(root.path() / "ten.txt", Links::kRefuse, 10), "0123456789");
  EXPECT_FALSE(readSmallFile(root.path() / "ten.txt", Links::kRefuse, 9));
  EXPECT_EQ(errno, EFBIG);
  // A file whose size says nothing of its length (it grows as it is read, as this one claims
  // 0 bytes) is cut off at the limit all the same.
  ASSERT_EQ(fs::file_size("/proc/self/maps"), 0u);
  EXPECT_FALSE(readSmallFile("/proc/self/maps", Links::kRefuse, 16));
  EXPECT_EQ(errno, EFBIG);
}

TEST(AtomicWriteTemporariesTest, OnlyLeftoversOfAtomicWritesAreRemoved) {
  testing::TempDir root;
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".note.json.tmp-" + uuid, true},
      {".approved-connections.json.tmp-" + uuid, true},
      {".whisper-model-selection.txt.tmp-" + uuid, true},
      {"note.json", false},
      {".note.json.tmp-" + std::string("not-a-uuid"), false},
      {".note.json.tmp-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"note.json.tmp-" + uuid, false},
      {"part-0.wav", false},
  };
  for (const auto& c : cases) writeText(root.path() / c.name, "x");
  fs::create_directory(root.path() / (".folder.tmp-" + uuid));
  writeFileAtomically(root.path() / "note.json", "{}");
  removeAtomicWriteTemporaries(root.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(root.path() / c.name), !c.removed);
  }
  EXPECT_TRUE(fs::is_directory(root.path() / (".folder.tmp-" + uuid)));
  EXPECT_EQ(readText(root.path() / "note.json"), "{}");
}

// Both durabilities replace the target whole with exactly the mode asked for, and neither
// leaves its temporary behind, whether the rename succeeds or fails (here over a folder that
// is not empty).
TEST(WriteFileAtomicallyTest, ReplacesWholeAndLeavesNoTemporary) {
  for (Durability durability : {Durability::kSynced, Durability::kRenamed}) {
    SCOPED_TRACE(durability == Durability::kSynced ? "synced" : "renamed");
    testing::TempDir root;
    const fs::path target = root.path() / "record.json";
    writeText(target, "old contents, longer than the new");
    fs::permissions(target, fs::perms(0644));
    writeFileAtomically(target, "{}", 0600, durability);
    EXPECT_EQ(readText(target), "{}");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));

    const fs::path folder = root.path() / "taken";
    fs::create_directory(folder);
    writeText(folder / "inside", "x");
    EXPECT_THROW(writeFileAtomically(folder, "{}", 0600, durability), std::system_error);
    EXPECT_EQ(readText(folder / "inside"), "x");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"record.json", "taken"}));
  }
}

// An append that fails part-way (here: past the file size limit, as on a full disk) leaves the
// destination as it was, and the same append succeeds once there is room.
TEST(AppendWholeFileTest, FailedAppendIsCutBackAndCanBeRepeated) {
  testing::TempDir root;
  fs::path part = root.path() / "part-0.wav";
  fs::path chunk = root.path() / "incoming-chunk";
  std::string stored = pattern(1000, 'a');
  std::string bytes = pattern(2 << 20, 'q');
  writeText(part, stored);
  writeText(chunk, bytes);

  rlimit previous;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(appendWholeFile(part, chunk), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(readText(part), stored);
  EXPECT_FALSE(fs::exists(root.path() / ".part-0.wav.append"));
  EXPECT_EQ(appendWholeFile(part, chunk), 1000);
  EXPECT_EQ(readText(part), stored + bytes);
  EXPECT_FALSE(fs::exists(root.path() / ".part-0.wav.append"));
}

// What a kill leaves: the marker written before the copy and some of the copy.
TEST(AppendWholeFileTest, RollBackUndoesOnlyUnfinishedAppends) {
  struct Case {
    const char* name;
    std::string marker;
    size_t partSize;
    size_t expected;
  } cases[] = {
      {"torn append", "1000 3000\n", 2000, 1000},
      {"append finished before the kill", "1000 3000\n", 3000, 3000},
      {"copy not started", "1000 3000\n", 1000, 1000},
      {"marker itself torn", "1000 30", 2000, 2000},
      {"marker nonsense", "3000 1000\n", 2000, 2000},
      {"empty marker", "", 2000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    fs::path folder = root.path() / "0f8fad5b-d9cb-469f-a165-70867728950e";
    fs::create_directory(folder);
    std::string bytes = pattern(c.partSize, 'k');
    writeText(folder / "part-1.mp3", bytes);
    writeText(folder / ".part-1.mp3.append", c.marker);
    rollBackInterruptedAppends(folder);
    EXPECT_EQ(readText(folder / "part-1.mp3"), bytes.substr(0, c.expected));
    EXPECT_FALSE(fs::exists(folder / ".part-1.mp3.append"));
  }
}

// A real full file system: a tmpfs of 4 MiB in a mount namespace of a child process.
TEST(AppendWholeFileTest, FullDiskLeavesNoTornTail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  testing::TempDir root;
  fs::path mountPoint = root.path() / "small";
  fs::create_directory(mountPoint);
  std::string stored = pattern(1000, 'a');
  std::string bytes = pattern(2 << 20, 'q');
  writeText(root.path() / "chunk", bytes);
  pid_t child = ::fork();
  if (child == 0) {
    int code = [&]() -> int {
      if (::unshare(CLONE_NEWNS) != 0) return 90;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
      if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m") != 0) return 92;
      fs::path part = mountPoint / "part-0.wav";
      writeText(part, stored);
      writeText(mountPoint / "filler", std::string(3 << 20, 'f'));
      try {
        appendWholeFile(part, root.path() / "chunk");
        return 1;  // the disk was not full
      } catch (const std::system_error& error) {
        if (error.code().value() != ENOSPC) return 2;
      }
      if (readText(part) != stored) return 3;
      if (fs::exists(mountPoint / ".part-0.wav.append")) return 4;
      fs::remove(mountPoint / "filler");
      if (appendWholeFile(part, root.path() / "chunk") != 1000) return 5;
      if (readText(part) != stored + bytes) return 6;
      return 0;
    }();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 90) GTEST_SKIP() << "no mount namespace here: " << WEXITSTATUS(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vocanta::os
