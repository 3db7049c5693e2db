// The fetcher against the fake media host of the private test network: redirects checked hop
// by hop, limits, refused and empty answers, progress, cancellation and what is sent.
#include "media/media_fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/local_failure.h"
#include "media/testing/fake_media_host.h"
#include "media/testing/net_namespace.h"
#include "testing/expect_failure.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

using media::testing::FakeMediaHost;
namespace fs = std::filesystem;

constexpr const char* kBase = "http://media.vocanta-test.net";

using vocanta::testing::failureOf;

class MediaFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!media::testing::testNetworkProblem().empty()) return;
    host = std::make_unique<FakeMediaHost>();
  }
  MediaFetch::Result get(const std::string& path, MediaFetch::Request request,
                         std::stop_token stop = {}) {
    return MediaFetch::get(MediaLinks::url(kBase + path), request, stop);
  }
  static MediaFetch::Request inMemory(int64_t maximum) {
    MediaFetch::Request request;
    request.maximum = maximum;
    return request;
  }
  std::unique_ptr<FakeMediaHost> host;
  testing::TempDir folder;
};

TEST_F(MediaFetchTest, SixRedirectsAreFollowedAndASeventhRefused) {
  REQUIRE_TEST_NETWORK();
  FakeMediaHost::Reply body;
  body.body = "media bytes";
  body.headers = {{"Content-Type", "audio/mpeg"}};
  host->set("/end", body);
  // /a1 → /a2 → … → /a6 → /end: six redirects, across two hosts and relative locations.
  for (int i = 1; i <= 6; ++i) {
    std::string next = i == 6 ? "/end" : "/a" + std::to_string(i + 1);
    host->redirect("/a" + std::to_string(i), i % 2 ? "http://mirror.vocanta-test.net" + next : next,
                   i == 3 ? 307 : 302);
  }
  MediaFetch::Result result = get("/a1", inMemory(1000));
  EXPECT_EQ(result.data, "media bytes");
  EXPECT_EQ(result.response.url.absolute, "http://mirror.vocanta-test.net/end");
  EXPECT_EQ(result.response.mimeType, "audio/mpeg");

  host->redirect("/b0", "/a1");
  EXPECT_EQ(failureOf([&] { get("/b0", inMemory(1000)); }), "422 媒体链接跳转过多。");
}

TEST_F(MediaFetchTest, RedirectsToPrivateAddressesAreRefusedAtEveryHop) {
  REQUIRE_TEST_NETWORK();
  const std::string privateRefusal = "422 请使用公开的媒体来源，本地网络地址不作为媒体链接。";
  FakeMediaHost::Reply body;
  body.body = "secret";
  host->set("/secret", body);
  host->redirect("/first", "http://private.vocanta-test.net/secret");
  host->redirect("/hop1", "/hop2");
  host->redirect("/hop2", "http://mirror.vocanta-test.net/hop3");
  host->redirect("/hop3", "http://mixed.vocanta-test.net/secret");
  host->redirect("/literal", "http://10.20.0.1/secret");
  host->redirect("/port", "http://media.vocanta-test.net:8080/secret");
  EXPECT_EQ(failureOf([&] { get("/first", inMemory(100)); }), privateRefusal);
  EXPECT_EQ(failureOf([&] { get("/hop1", inMemory(100)); }), privateRefusal);
  EXPECT_EQ(failureOf([&] { get("/literal", inMemory(100)); }), privateRefusal);
  EXPECT_EQ(failureOf([&] { get("/port", inMemory(100)); }),
            "422 请输入公开的音视频链接或播客 RSS。");
  EXPECT_FALSE(host->contacted(media::testing::kPrivateAddress));
  EXPECT_FALSE(host->contacted(media::testing::kMixedPublicAddress));
  for (const auto& request : host->requests()) EXPECT_NE(request.target, "/secret");
}

TEST_F(MediaFetchTest, LengthLimits) {
  REQUIRE_TEST_NETWORK();
  FakeMediaHost::Reply announced;
  announced.generatedBytes = 1 << 20;
  host->set("/announced", announced);
  FakeMediaHost::Reply unannounced = announced;
  unannounced.announceLength = false;
  host->set("/unannounced", unannounced);

  const fs::path file = folder.path() / "source.partial";
  MediaFetch::Request request;
  request.maximum = (1 << 20) - 1;
  request.file = file;
  EXPECT_EQ(failureOf([&] { get("/announced", request); }), "413 媒体文件超过大小上限。");
  EXPECT_EQ(fs::file_size(file), 0u) << "refused at the header, before any body byte";
  EXPECT_EQ(failureOf([&] { get("/unannounced", request); }), "413 媒体文件超过大小上限。");
  EXPECT_LE(fs::file_size(file), static_cast<uintmax_t>(request.maximum));

  request.maximum = 1 << 20;
  MediaFetch::Result exact = get("/announced", request);
  EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(1 << 20));
  EXPECT_TRUE(exact.data.empty());
  struct stat facts {};
  ASSERT_EQ(::stat(file.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);

  // A HEAD probe with limit 0 succeeds although the resource announces a length.
  MediaFetch::Request head;
  head.head = true;
  EXPECT_EQ(get("/announced", head).response.expected, 1 << 20);
}

TEST_F(MediaFetchTest, RefusedAndEmptyAnswers) {
  REQUIRE_TEST_NETWORK();
  FakeMediaHost::Reply forbidden;
  forbidden.status = 403;
  forbidden.body = "no";
  host->set("/forbidden", forbidden);
  FakeMediaHost::Reply empty;
  host->set("/empty", empty);
  host->redirect("/nowhere", "");
  EXPECT_EQ(failureOf([&] { get("/missing", inMemory(100)); }),
            "422 媒体来源拒绝访问或链接已失效。");
  EXPECT_EQ(failureOf([&] { get("/forbidden", inMemory(100)); }),
            "422 媒体来源拒绝访问或链接已失效。");
  EXPECT_EQ(failureOf([&] { get("/empty", inMemory(100)); }), "422 媒体来源返回了空文件。");
  EXPECT_EQ(failureOf([&] { get("/nowhere", inMemory(100)); }), "422 媒体链接跳转过多。");
}

TEST_F(MediaFetchTest, SendsOneUserAgentAndNoCookies) {
  REQUIRE_TEST_NETWORK();
  FakeMediaHost::Reply cookie;
  cookie.status = 302;
  cookie.headers = {{"Location", "/end"}, {"Set-Cookie", "session=1; Path=/"}};
  host->set("/start", cookie);
  FakeMediaHost::Reply body;
  body.body = "x";
  host->set("/end", body);
  get("/start", inMemory(10));
  auto requests = host->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.at("user-agent"), "vocanta-local/0.6.10");
    EXPECT_EQ(request.headers.count("cookie"), 0u);
    EXPECT_EQ(request.headers.count("authorization"), 0u);
  }
}

TEST_F(MediaFetchTest, ProgressStaysBelowOneAndIsZeroWithoutALength) {
  REQUIRE_TEST_NETWORK();
  FakeMediaHost::Reply slow;
  slow.generatedBytes = 40 * 65536;
  slow.pace = std::chrono::milliseconds(20);
  host->set("/known", slow);
  slow.announceLength = false;
  host->set("/unknown", slow);
  for (const char* path : {"/known", "/unknown"}) {
    SCOPED_TRACE(path);
    std::vector<double> reports;
    MediaFetch::Request request;
    request.maximum = 1 << 30;
    request.file = folder.path() / "source.partial";
    request.progress = [&](double value) { reports.push_back(value); };
    get(path, request);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_LE(reports.size(), 5u) << "at most four reports a second over about 0.8 s";
    for (double value : reports) {
      EXPECT_LE(value, 0.99);
      if (std::string(path) == "/unknown") {
        EXPECT_EQ(value, 0);
      }
    }
    if (std::string(path) == "/known") {
      EXPECT_GT(reports.back(), 0.3);
    }
  }
}

TEST_F(MediaFetchTest, CancellationEndsTheTransferAndLeavesAClosedPartialFile) {
  REQUIRE_TEST_NETWORK();
  FakeMediaHost::Reply slow;
  slow.generatedBytes = 1000 * 65536;
  slow.pace = std::chrono::milliseconds(50);
  host->set("/slow", slow);
  std::stop_source stop;
  MediaFetch::Request request;
  request.maximum = 1LL << 40;
  request.file = folder.path() / "source.partial";
  std::atomic<bool> started{false};
  request.progress = [&](double) { started = true; };
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { get("/slow", request, stop.get_token()); }),
            "other: media work cancelled");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(*request.file));
  // Closed: the file can be removed and nothing holds it open in this process.
  EXPECT_TRUE(fs::remove(*request.file));
}

TEST_F(MediaFetchTest, ATransferSilentForThirtySecondsHasStalled) {
  REQUIRE_TEST_NETWORK();
  // 64 KiB, then 40 seconds without a byte before the close that ends the body.
  FakeMediaHost::Reply stalling;
  stalling.generatedBytes = 65536;
  stalling.announceLength = false;
  stalling.pace = std::chrono::seconds(40);
  host->set("/stalling", stalling);
  MediaFetch::Request request;
  request.maximum = 1 << 20;
  request.file = folder.path() / "source.partial";
  EXPECT_THROW(get("/stalling", request), MediaTransportError);
}

}  // namespace
}  // namespace vocanta
