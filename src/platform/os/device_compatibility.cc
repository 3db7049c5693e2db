#include "platform/os/device_compatibility.h"

#include <sys/utsname.h>

#include <cstdio>

#include "platform/os/cpu_level.h"

namespace vocanta {

namespace {

constexpr const char* kCpuMessage = "需要支持 AVX2 的 64 位处理器，此设备的处理器不符合要求。";

std::array<int, 3> kernelRelease() {
  std::array<int, 3> version{0, 0, 0};
  struct utsname name;
  if (::uname(&name) != 0) return version;
  // "6.1.0-18-amd64" reads as 6.1.0; missing pieces stay 0.
  std::sscanf(name.release, "%d.%d.%d", &version[0], &version[1], &version[2]);
  return version;
}

}  // namespace

DeviceCompatibility DeviceCompatibility::current() {
  DeviceCompatibility device;
#if defined(__x86_64__)
  device.architecture = "x86_64";
  device.cpuFeaturesPresent = cpu::hasRecognizerLevel();
#elif defined(__aarch64__)
  device.architecture = "arm64";
#else
  device.architecture = "unknown";
  device.cpuFeaturesPresent = false;
#endif
  device.osVersion = kernelRelease();
  return device;
}

std::vector<std::string> DeviceCompatibility::issues() const {
  std::vector<std::string> out;
  bool supportedArchitecture = architecture == "arm64" || architecture == "x86_64";
  if (!supportedArchitecture || !cpuFeaturesPresent) out.push_back("cpu");
  return out;
}

std::string DeviceCompatibility::message() const { return issues().empty() ? "" : kCpuMessage; }

nlohmann::json DeviceCompatibility::json() const {
  return {{"supported", issues().empty()},
          {"issues", issues()},
          {"architecture", architecture},
          {"macos_version", std::to_string(osVersion[0]) + "." + std::to_string(osVersion[1]) +
                                "." + std::to_string(osVersion[2])}};
}

}  // namespace vocanta
