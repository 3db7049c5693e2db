#include "media/testing/net_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vocanta::media::testing {

namespace {

std::string& problem() {
  static std::string text = "not set up";
  return text;
}

bool& ipv6() {
  static bool ready = false;
  return ready;
}

constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "45.33.10.1 media.vocanta-test.net\n"
    "45.33.10.2 mirror.vocanta-test.net\n"
    "10.20.0.1 private.vocanta-test.net\n"
    "45.33.10.3 mixed.vocanta-test.net\n"
    "10.20.0.1 mixed.vocanta-test.net\n"
    "2a01:4f8::10 v6.vocanta-test.net\n"
    "198.18.0.5 fakeip.vocanta-test.net\n"
    // Platform hosts, so that platform links pass their destination check here.
    "45.33.10.1 www.youtube.com youtu.be www.ted.com music.youtube.com www.loom.com\n";

std::string setUp() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  // Mounts made from here on stay inside this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  const char* commands[] = {
      "ip link set lo up",
      "ip addr add 45.33.10.1/32 dev lo",
      "ip addr add 45.33.10.2/32 dev lo",
      "ip addr add 45.33.10.3/32 dev lo",
      "ip addr add 10.20.0.1/32 dev lo",
  };
  for (const char* command : commands) {
    std::string quiet = std::string(command) + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) return std::string("failed: ") + command;
  }
  // IPv6 may be switched off in the kernel: then only the IPv6 checks skip.
  ipv6() = std::system("ip -6 addr add 2a01:4f8::10/128 dev lo nodad >/dev/null 2>&1") == 0;
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path file = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                               ("vocanta-hosts-" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
    out << kHosts;
    if (!out) return "cannot write the hosts file";
  }
  int mounted = ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr);
  int error = errno;
  // The mount keeps the file's contents; nothing stays behind in the temporary folder.
  ::unlink(file.c_str());
  if (mounted != 0) return std::string("bind /etc/hosts: ") + std::strerror(error);
  return "";
}

}  // namespace

void enterTestNetwork() { problem() = setUp(); }

const std::string& testNetworkProblem() { return problem(); }

bool testNetworkHasIPv6() { return problem().empty() && ipv6(); }

}  // namespace vocanta::media::testing
