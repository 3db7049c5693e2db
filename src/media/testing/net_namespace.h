#pragma once

#include <gtest/gtest.h>

#include <string>

// A private network for media tests: the test process enters a network and mount namespace of
// its own, brings up its loopback device with public-looking addresses, and reads names from a
// hosts file of its own (bound over /etc/hosts inside the namespace only). Nothing sent there
// leaves the namespace. Without the rights to make namespaces, the network tests skip.
namespace vocanta::media::testing {

// Names of the test network. Every address lives only on the namespace's loopback device.
inline constexpr const char* kMediaHost = "media.vocanta-test.net";      // 45.33.10.1
inline constexpr const char* kMirrorHost = "mirror.vocanta-test.net";    // 45.33.10.2
inline constexpr const char* kPrivateHost = "private.vocanta-test.net";  // 10.20.0.1
inline constexpr const char* kMixedHost = "mixed.vocanta-test.net";      // 45.33.10.3, 10.20.0.1
inline constexpr const char* kV6Host = "v6.vocanta-test.net";            // 2a01:4f8::10
inline constexpr const char* kFakeIPHost = "fakeip.vocanta-test.net";    // 198.18.0.5
inline constexpr const char* kMediaAddress = "45.33.10.1";
inline constexpr const char* kMirrorAddress = "45.33.10.2";
inline constexpr const char* kMixedPublicAddress = "45.33.10.3";
inline constexpr const char* kPrivateAddress = "10.20.0.1";
inline constexpr const char* kV6Address = "2a01:4f8::10";

// Enters the namespaces and sets the network up. Call first thing in main, while the process
// has one thread. Never exits; a failure is remembered for the tests to report.
void enterTestNetwork();

// Empty when the test network is up; otherwise why it could not be made.
const std::string& testNetworkProblem();

// Whether the IPv6 address of the test network is up (IPv6 may be off in the kernel).
bool testNetworkHasIPv6();

}  // namespace vocanta::media::testing

// Skips the current test, with the reason, when the test network could not be made.
#define REQUIRE_TEST_NETWORK()                                                   \
  do {                                                                           \
    if (!::vocanta::media::testing::testNetworkProblem().empty()) {              \
      GTEST_SKIP() << "No private test network (network and mount namespaces): " \
                   << ::vocanta::media::testing::testNetworkProblem();           \
    }                                                                            \
  } while (0)
