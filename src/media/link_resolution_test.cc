// Classification of links against a fake media host in the private test network: platform
// pages and named media without a request, the HEAD probe, feeds and refusals.
#include "media/link_resolution.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/local_failure.h"
#include "media/testing/fake_media_host.h"
#include "media/testing/net_namespace.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

using media::testing::FakeMediaHost;

constexpr const char* kPrivate = "请使用公开的媒体来源，本地网络地址不作为媒体链接。";
constexpr const char* kNotMedia = "这不是可读取的音视频或播客 RSS 链接。";

using vocanta::testing::failureOf;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!media::testing::testNetworkProblem().empty()) return;
    host = std::make_unique<FakeMediaHost>();
  }
  std::unique_ptr<FakeMediaHost> host;
};

TEST_F(ResolveTest, PlatformAndNamedMediaNeedNoRequest) {
  REQUIRE_TEST_NETWORK();
  MediaSource youtube = MediaLinks::resolve("https://youtu.be/abc.mp3");
  EXPECT_EQ(youtube.json(), (nlohmann::json{{"kind", "youtube"},
                                            {"title", "youtu.be"},
                                            {"episodes", nlohmann::json::array()}}));
  MediaSource file = MediaLinks::resolve("http://media.vocanta-test.net/shows/Episode%201.MP3");
  EXPECT_EQ(file.kind, "direct_media");
  EXPECT_EQ(file.title, "Episode 1");
  EXPECT_EQ(host->connections(), 0u);
}

TEST_F(ResolveTest, HeadProbeFindsMediaByType) {
  REQUIRE_TEST_NETWORK();
  FakeMediaHost::Reply audio;
  audio.headers = {{"Content-Type", "audio/mpeg; charset=binary"}};
  audio.body = "ID3";
  host->set("/download", audio);
  MediaSource source = MediaLinks::resolve("http://media.vocanta-test.net/download");
  EXPECT_EQ(source.kind, "direct_media");
  EXPECT_EQ(source.title, "media.vocanta-test.net");
  ASSERT_EQ(host->requests().size(), 1u);
  EXPECT_EQ(host->requests()[0].method, "HEAD");
  EXPECT_EQ(host->requests()[0].headers.at("user-agent"), "vocanta-local/0.6.10");
}

TEST_F(ResolveTest, FeedsAndRefusals) {
  REQUIRE_TEST_NETWORK();
  FakeMediaHost::Reply feed;
  feed.headers = {{"Content-Type", "application/rss+xml"}};
  feed.body =
      "<rss><channel><title> </title><item><title>One</title><pubDate>Mon</pubDate>"
      "<enclosure url=\"one.mp3\"/></item></channel></rss>";
  host->set("/feed", feed);
  MediaSource podcast = MediaLinks::resolve("http://media.vocanta-test.net/feed");
  EXPECT_EQ(podcast.kind, "podcast");
  EXPECT_EQ(podcast.title, "media.vocanta-test.net");
  ASSERT_EQ(podcast.episodes.size(), 1u);
  EXPECT_EQ(podcast.episodes[0].url.absolute, "http://media.vocanta-test.net/one.mp3");

  FakeMediaHost::Reply page;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "<html><body>hello</body></html>";
  host->set("/page", page);
  EXPECT_EQ(failureOf([] { MediaLinks::resolve("http://media.vocanta-test.net/page"); }),
            std::string("422 ") + kNotMedia);

  // A server that refuses HEAD fails the resolution with the fetcher's message.
  FakeMediaHost::Reply noHead;
  noHead.status = 405;
  host->set("/nohead", noHead);
  EXPECT_EQ(failureOf([] { MediaLinks::resolve("http://media.vocanta-test.net/nohead"); }),
            "422 媒体来源拒绝访问或链接已失效。");
  EXPECT_EQ(failureOf([] { MediaLinks::resolve("http://mixed.vocanta-test.net/feed"); }),
            std::string("422 ") + kPrivate);
  EXPECT_FALSE(host->contacted(media::testing::kPrivateAddress));
  EXPECT_FALSE(host->contacted(media::testing::kMixedPublicAddress));
}

}  // namespace
}  // namespace vocanta
