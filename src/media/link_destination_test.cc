// The public address rule and destination checks against names of the private test network
// (including a tunnel interface for the fake-IP exception).
#include "media/link_destination.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/local_failure.h"
#include "media/testing/net_namespace.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

constexpr const char* kPrivate = "请使用公开的媒体来源，本地网络地址不作为媒体链接。";
constexpr const char* kLookupFailed = "无法连接这个媒体来源，请检查链接。";

using vocanta::testing::failureOf;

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

}  // namespace
}  // namespace vocanta
