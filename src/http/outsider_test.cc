// The running service against what an outsider or a crash can do to it: hostile files in the
// data root, kills during uploads, a full disk and deeply nested bodies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "testing/testing.h"
#include "testing/wait_until.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpResponse;
using testing::ServiceProcess;
using testing::TempDir;

constexpr const char* kNote = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
constexpr const char* kUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr int64_t kChunk = 2 << 20;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string recording(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

long residentKiB(pid_t pid) { return testing::procStatusKiB(pid, "VmRSS:"); }

// One paired browser of a service that may be restarted on the same root.
class Browser {
 public:
  explicit Browser(const fs::path& root, std::map<std::string, std::string> environment = {})
      : root_(root), environment_(std::move(environment)) {
    start();
  }

  void start() {
    ServiceProcess::Options options{root_};
    options.environment = environment_;
    service_ = std::make_unique<ServiceProcess>(options);
    if (token_.empty()) token_ = service_->pair();
  }
  ServiceProcess& service() { return *service_; }
  const std::string& token() const { return token_; }

  HttpResponse send(std::string method, std::string path, std::string body = "",
                    std::map<std::string, std::string> headers = {}) {
    return testing::pairedExchange(service_->port(), token_, std::move(method), std::move(path),
                                   std::move(body), std::move(headers));
  }
  std::string putRequest(const std::string& bytes, int64_t offset, bool final) {
    testing::RequestOptions o;
    o.method = "PUT";
    o.path = std::string("/v1/notes/") + kNote + "/audio/0";
    o.token = token_;
    o.body = bytes;
    o.headers = {{"X-Audio-Extension", "wav"}, {"X-Audio-Offset", std::to_string(offset)}};
    if (final) o.headers["X-Audio-Final"] = "1";
    return testing::buildRequest(service_->port(), o);
  }
  HttpResponse put(const std::string& bytes, int64_t offset, bool final) {
    return testing::rawExchange(service_->port(), putRequest(bytes, offset, final));
  }
  void createNote() {
    HttpResponse created =
        send("POST", "/v1/notes", json{{"id", kNote}, {"title", "Lecture"}, {"parts", 1}}.dump());
    ASSERT_EQ(created.status, 201) << created.raw;
  }
  // Sends the rest of `source` from `acknowledged`, the last chunk marked final.
  void finish(const std::string& source, int64_t acknowledged) {
    for (int64_t at = acknowledged; at < static_cast<int64_t>(source.size());) {
      int64_t size = std::min<int64_t>(kChunk, static_cast<int64_t>(source.size()) - at);
      bool final = at + size == static_cast<int64_t>(source.size());
      HttpResponse answer = put(source.substr(static_cast<size_t>(at), size), at, final);
      ASSERT_EQ(answer.status, 200) << "at " << at << ": " << answer.body;
      at += size;
    }
  }

 private:
  fs::path root_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<ServiceProcess> service_;
  std::string token_;
};

TEST(HostileFilesTest, FifoAtANoteFileIsSkippedAtStart) {
  TempDir root;
  fs::create_directories(root.path() / kNote);
  ASSERT_EQ(::mkfifo((root.path() / kNote / "note.json").c_str(), 0600), 0);
  Browser browser(root.path());  // would wait forever for a writer of the FIFO
  HttpResponse notes = browser.send("GET", "/v1/notes");
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(notes.body.find(kNote), std::string::npos);
}

TEST(HostileFilesTest, FifoAtTheLibraryStopsTheStartWithAMessage) {
  TempDir root;
  ASSERT_EQ(::mkfifo((root.path() / "library.json").c_str(), 0600), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ServiceProcess service({root.path(), 0, {}, {}, /*waitForStart=*/false});
    int status = service.wait(std::chrono::seconds(20));
    // Not the silent end of a second instance: the lock was not left held by a hung start.
    EXPECT_NE(status, 0);
    EXPECT_NE(status, 128 + SIGKILL);
    // The library's own message, in the start-failure line (or the alert's text on standard
    // error in the normal mode without a display).
    EXPECT_NE(service.standardError().find("本机笔记库无法读取"), std::string::npos)
        << service.standardError();
  }
}

TEST(HostileFilesTest, TemporariesOfAtomicWritesLeftByAKillAreSweptAtStart) {
  TempDir root;
  {
    Browser browser(root.path());
    browser.createNote();
    browser.service().kill(SIGKILL);
    browser.service().wait();
  }
  std::string leftover = std::string(".tmp-") + kUUID;
  std::vector<fs::path> temporaries = {root.path() / (".approved-connections.json" + leftover),
                                       root.path() / (".whisper-model-selection.txt" + leftover),
                                       root.path() / kNote / (".note.json" + leftover),
                                       root.path() / kNote / (".silero-vad-plan.json" + leftover)};
  for (const auto& path : temporaries) std::ofstream(path) << "{";
  Browser browser(root.path());
  for (const auto& path : temporaries) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(browser.send("GET", std::string("/v1/notes/") + kNote).status, 200);
}

// Kills land at random moments of chunk uploads, many of them while a chunk is being copied
// into the part. After every restart the browser resends from the last answered offset, as it
// does after a lost connection: that resend must be taken, and the finished part must hold
// exactly the recording.
TEST(TornAppendTest, KillsDuringAppendsNeverWedgeTheResend) {
  TempDir root;
  std::string source = recording(48 << 20);
  Browser browser(root.path());
  browser.createNote();
  std::mt19937 random(11);
  int64_t acknowledged = 0;
  int kills = 0;
  while (kills < 40 && acknowledged + kChunk < static_cast<int64_t>(source.size())) {
    testing::Client client(browser.service().port());
    client.send(browser.putRequest(source.substr(static_cast<size_t>(acknowledged), kChunk),
                                   acknowledged, false));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    browser.service().kill(SIGKILL);
    browser.service().wait();
    ++kills;
    HttpResponse answer = testing::parseResponse(client.readAll(std::chrono::seconds(5)));
    if (answer.status != 0) {
      ASSERT_EQ(answer.status, 200) << "resend at " << acknowledged << ": " << answer.body;
      acknowledged += kChunk;
    }
    browser.start();
  }
  browser.finish(source, acknowledged);
  EXPECT_EQ(readText(root.path() / kNote / "part-0.wav"), source);
}

// The data root on a file system that fills up during the upload: the chunk that does not fit
// is refused, and once room is made the resend at the answered offset is taken.
TEST(TornAppendTest, FullDiskRefusesTheChunkAndTheResendIsTakenOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir outer;
  fs::path root = outer.path() / "data";
  fs::create_directory(root);
  // The whole test process moves to a mount namespace of its own: the small file system is
  // gone with it, however the test ends.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=20m,mode=0700") != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};
  // Leave 11 MiB: a 2 MiB spool then fits where its copy into the part does not.
  struct statvfs info;
  ASSERT_EQ(::statvfs(root.c_str(), &info), 0);
  uint64_t free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  std::ofstream(root / "filler", std::ios::binary) << std::string(free - (11 << 20), 'f');

  std::string source = recording(16 << 20);
  Browser browser(root);
  browser.createNote();
  int64_t acknowledged = 0;
  int refused = 0;
  for (int64_t at = 0; at < static_cast<int64_t>(source.size()); at += kChunk) {
    HttpResponse answer = browser.put(source.substr(static_cast<size_t>(at), kChunk), at, false);
    if (answer.status != 200) {
      EXPECT_EQ(answer.status, 500) << answer.body;
      ++refused;
      break;
    }
    acknowledged = at + kChunk;
  }
  ASSERT_EQ(refused, 1);
  fs::remove(root / "filler");
  browser.finish(source, acknowledged);
  EXPECT_EQ(readText(root / kNote / "part-0.wav"), source);
}

// A body of nothing but "[" is refused at the first bracket past the nesting limit, and
// whatever was held for it is given back.
TEST(DeepJsonTest, DeeplyNestedBodiesAreRefusedAndLeaveNoMemoryBehind) {
  TempDir root;
  // AddressSanitizer holds freed blocks in its quarantine and hands memory back to the system
  // lazily; what is asserted is what the service keeps, so its sanitized build does neither.
  std::map<std::string, std::string> environment;
#if defined(__SANITIZE_ADDRESS__)
  environment["ASAN_OPTIONS"] = "quarantine_size_mb=0:allocator_release_to_os_interval_ms=0";
#endif
  Browser browser(root.path(), environment);
  long before = residentKiB(browser.service().pid());
  for (int round = 0; round < 3; ++round) {
    HttpResponse library = browser.send("POST", "/v1/library/sync", std::string(8 << 20, '['));
    EXPECT_EQ(library.status, 500);
    EXPECT_EQ(testing::errorMessage(library), "Local operation failed; your recording is retained");
    HttpResponse note = browser.send("POST", "/v1/notes", std::string(131072, '['));
    EXPECT_EQ(note.status, 500);
  }
  EXPECT_EQ(browser.send("GET", "/v1/status").status, 200);
  // Before the limit one such body kept more than half a gigabyte resident. The memory is
  // given back shortly, however busy the machine is.
  long after = 0;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        after = residentKiB(browser.service().pid());
        return after - before < (32 << 10);
      },
      std::chrono::seconds(20)))
      << before << " KiB before, " << after << " KiB after";
}

// A large library body takes the parser a long time; meanwhile the core keeps answering.
TEST(DeepJsonTest, StatusIsAnsweredWhileALargeLibraryBodyIsParsed) {
  TempDir root;
  Browser browser(root.path());
  std::string body = R"({"version":null,"padding":[0)";
  while (body.size() < (8 << 20) - 4) body += ",0";
  body += "]}";
  testing::RequestOptions o;
  o.method = "POST";
  o.path = "/v1/library/sync";
  o.token = browser.token();
  o.body = body;
  testing::Client large(browser.service().port());
  large.send(testing::buildRequest(browser.service().port(), o));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the parse has begun
  EXPECT_EQ(browser.send("GET", "/v1/status").status, 200);
  // The large answer is still to come: the status answer did not wait for the parse.
  pollfd pending{large.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0);
  EXPECT_EQ(testing::parseResponse(large.readAll()).status, 200);
}

}  // namespace
}  // namespace vocanta
