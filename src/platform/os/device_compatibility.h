#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vocanta {

// Whether this machine can run the recognizer: a 64-bit processor with the recognizers' vector
// level (cpu::hasRecognizerLevel: AVX2, FMA and F16C on x86-64; any arm64). Built fresh from the
// running system each time; nothing is cached.
struct DeviceCompatibility {
  std::string architecture;        // the build's: "x86_64" or "arm64"
  std::array<int, 3> osVersion{};  // the running kernel release, major.minor.patch
  bool cpuFeaturesPresent = true;  // cpu::hasRecognizerLevel()

  static DeviceCompatibility current();

  std::vector<std::string> issues() const;  // "cpu" when the processor falls short
  std::string message() const;
  nlohmann::json json() const;
};

}  // namespace vocanta
