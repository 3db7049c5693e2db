// Link acceptance, the public address rule, destination checks against names of the private
// test network (including a tunnel interface for the fake-IP exception) and classification.
#include "media/media_links.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/local_failure.h"
#include "media/testing/fake_media_host.h"
#include "media/testing/net_namespace.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

using media::testing::FakeMediaHost;

constexpr const char* kNotPublicLink = "请输入公开的音视频链接或播客 RSS。";
constexpr const char* kPrivate = "请使用公开的媒体来源，本地网络地址不作为媒体链接。";
constexpr const char* kLookupFailed = "无法连接这个媒体来源，请检查链接。";
constexpr const char* kNotMedia = "这不是可读取的音视频或播客 RSS 链接。";

using vocanta::testing::failureOf;

TEST(MediaLinksTest, LinkAcceptance) {
  const std::string refused = std::string("422 ") + kNotPublicLink;
  std::string host = "https://media.example.com/";
  const std::string exact = host + std::string(2048 - host.size(), 'a');
  const struct {
    std::string link;
    bool accepted;
  } cases[] = {
      {"https://media.example.com/a.mp3", true},
      {"https://media.example.com:443/a.mp3", true},
      {"HTTP://Media.Example.com:80/feed", true},
      {"https://media.example.com:8443/a.mp3", false},
      {"http://media.example.com:443/a.mp3", false},
      {"https://user@media.example.com/a.mp3", false},
      {"https://user:secret@media.example.com/a.mp3", false},
      {"ftp://media.example.com/a.mp3", false},
      {"file:///etc/passwd", false},
      {"http://localhost/a.mp3", false},
      {"http://printer.local/a.mp3", false},
      {"http://service.localhost/a.mp3", false},
      {"http://db.corp.internal/a.mp3", false},
      {"http://media.example.com./a.mp3", false},
      {"https://vimeo.com/123", false},
      {"https://player.VIMEO.com/video/1", false},
      {"https://notvimeo.com/a.mp3", true},
      {"http://[::1]/a.mp3", false},
      {"media.example.com/a.mp3", false},
      {"https:///a.mp3", false},
      {"http:\\\\media.example.com\\a.mp3", false},
      {"not a link", false},
      {"", false},
      {exact, true},
      {exact + "a", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.link.substr(0, 80));
    EXPECT_EQ(failureOf([&] { MediaLinks::url(row.link); }), row.accepted ? "accepted" : refused);
  }
  MediaUrl parsed = MediaLinks::url("https://Media.Example.com/shows/Episode%201.MP3");
  EXPECT_EQ(parsed.scheme, "https");
  EXPECT_EQ(parsed.port, 443);
  EXPECT_EQ(MediaLinks::pathExtension(parsed), "mp3");
  EXPECT_EQ(MediaLinks::lastComponentStem(parsed), "Episode 1");
}

TEST(MediaLinksTest, PublicAddressRule) {
  const struct {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"2606:4700::1", true},
      {"2a01:4f8::10", true},
      {"2001:db8::1", false},
      {"2001:DB8::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"::1", false},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::808:808", false},
      {"zzzz::1", false},
      {"8.8.8.8", true},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"100.63.0.1", true},
      {"100.64.0.1", false},
      {"100.127.255.1", false},
      {"100.128.0.1", true},
      {"169.254.1.1", false},
      {"172.15.0.1", true},
      {"172.16.0.1", false},
      {"172.31.255.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"192.0.0.1", false},
      {"192.0.1.1", true},
      {"192.0.2.1", false},
      {"198.18.0.5", false},
      {"198.19.255.1", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"203.0.114.1", true},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.256", false},
      {"a.b.c.d", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(MediaLinks::publicAddress(row.address), row.isPublic);
  }
}

TEST(MediaLinksTest, PlatformsAndExtensions) {
  auto platformOf = [](const char* link) {
    return MediaLinks::platform(MediaLinks::url(link)).value_or("none");
  };
  EXPECT_EQ(platformOf("https://youtu.be/abc"), "youtube");
  EXPECT_EQ(platformOf("https://M.YouTube.com/watch?v=1"), "youtube");
  EXPECT_EQ(platformOf("https://music.youtube.com/watch?v=1"), "none");
  EXPECT_EQ(platformOf("https://www.ted.com/talks/x"), "ted");
  EXPECT_EQ(platformOf("https://loom.com/share/x"), "loom");
  EXPECT_EQ(platformOf("https://evil-youtube.com/x"), "none");

  MediaUrl bare = MediaLinks::url("https://media.example.com/download?id=7");
  EXPECT_EQ(MediaLinks::extensionFor(bare, "audio/mpeg").value_or("none"), "mp3");
  EXPECT_EQ(MediaLinks::extensionFor(bare, "video/quicktime").value_or("none"), "mov");
  EXPECT_EQ(MediaLinks::extensionFor(bare, "application/octet-stream").value_or("none"), "none");
  MediaUrl named = MediaLinks::url("https://media.example.com/a/Talk.M4A");
  EXPECT_EQ(MediaLinks::extensionFor(named, "text/html").value_or("none"), "m4a");
  MediaUrl webm = MediaLinks::url("https://media.example.com/a/talk.webm");
  EXPECT_EQ(MediaLinks::extensionFor(webm, "audio/x-flac").value_or("none"), "flac");
}

TEST(MediaLinksTest, DestinationChecksEveryResolvedAddress) {
  REQUIRE_TEST_NETWORK();
  auto check = [](const std::string& link) {
    return failureOf([&] { MediaLinks::validateDestination(MediaLinks::url(link)); });
  };
  const std::string privateRefusal = std::string("422 ") + kPrivate;
  EXPECT_EQ(check("http://media.vocanta-test.net/a.mp3"), "accepted");
  if (media::testing::testNetworkHasIPv6()) {
    EXPECT_EQ(check("http://v6.vocanta-test.net/a.mp3"), "accepted");
  }
  EXPECT_EQ(check("http://45.33.10.1/a.mp3"), "accepted");
  EXPECT_EQ(check("http://private.vocanta-test.net/a.mp3"), privateRefusal);
  // One public and one private address: refused for the private one.
  EXPECT_EQ(check("http://mixed.vocanta-test.net/a.mp3"), privateRefusal);
  EXPECT_EQ(check("http://127.0.0.1/a.mp3"), privateRefusal);
  EXPECT_EQ(check("http://10.1.2.3/a.mp3"), privateRefusal);
  EXPECT_EQ(check("http://nowhere.vocanta-test.net/a.mp3"), std::string("422 ") + kLookupFailed);
  EXPECT_EQ(MediaLinks::destinationAddresses(MediaLinks::url("http://media.vocanta-test.net/")),
            std::vector<std::string>{"45.33.10.1"});
}

// Runs a shell command inside the test network.
int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

TEST(MediaLinksTest, FakeIPExceptionNeedsAnUpTunnelWithAnotherFakeAddress) {
  REQUIRE_TEST_NETWORK();
  auto check = [](const std::string& link) {
    return failureOf([&] { MediaLinks::validateDestination(MediaLinks::url(link)); });
  };
  const std::string privateRefusal = std::string("422 ") + kPrivate;
  EXPECT_FALSE(MediaLinks::fakeIPTunnelAllows("198.18.0.5"));
  EXPECT_EQ(check("http://fakeip.vocanta-test.net/a.mp3"), privateRefusal);
  if (shell("ip tuntap add dev tun7 mode tun") != 0) {
    GTEST_SKIP() << "No tunnel device can be made in the test network";
  }
  struct Remove {
    ~Remove() { shell("ip link del tun7"); }
  } remove;
  ASSERT_EQ(shell("ip addr add 198.18.0.1/32 dev tun7"), 0);
  // Down: not counted.
  EXPECT_FALSE(MediaLinks::fakeIPTunnelAllows("198.18.0.5"));
  ASSERT_EQ(shell("ip link set tun7 up"), 0);
  EXPECT_TRUE(MediaLinks::fakeIPTunnelAllows("198.18.0.5"));
  EXPECT_EQ(check("http://fakeip.vocanta-test.net/a.mp3"), "accepted");
  // The literal address is always refused; so is the tunnel's own address.
  EXPECT_EQ(check("http://198.18.0.5/a.mp3"), privateRefusal);
  EXPECT_FALSE(MediaLinks::fakeIPTunnelAllows("198.18.0.1"));
}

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

TEST(MediaLinksTest, StatusSourcesFollowTheDownloader) {
  EXPECT_EQ(MediaLinks::mediaSources(std::nullopt), (nlohmann::json{"direct_media", "podcast"}));
  EXPECT_FALSE(MediaLinks::available(std::filesystem::path("/nonexistent")));
}

}  // namespace
}  // namespace vocanta
