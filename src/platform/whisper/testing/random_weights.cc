#include "platform/whisper/testing/random_weights.h"

#include <algorithm>
#include <cmath>

#include "platform/whisper/half.h"

namespace vocanta::whisper {
namespace {

size_t product(const std::vector<int64_t>& shape) {
  size_t n = 1;
  for (auto d : shape) n *= static_cast<size_t>(d);
  return n;
}

}  // namespace

TensorSource randomSource(uint64_t seed) {
  return [seed](const std::string& name, const std::vector<int64_t>& shape, float* out) {
    // A per-tensor stream, so values do not depend on the order tensors are asked for.
    uint64_t state = seed ^ 0x9E3779B97F4A7C15ull;
    for (char ch : name) state = (state ^ static_cast<uint8_t>(ch)) * 0x100000001B3ull;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return static_cast<float>((state >> 40) * (1.0 / (1ull << 24)) * 2.0 - 1.0);  // [-1, 1)
    };
    const size_t n = product(shape);
    const bool isNorm = name.find("norm") != std::string::npos;
    const bool isBias = name.ends_with(".bias");
    float scale;
    float offset = 0.0f;
    if (isNorm) {
      scale = 0.1f;
      offset = isBias ? 0.0f : 1.0f;
    } else if (isBias) {
      scale = 0.02f;
    } else if (name.find("embed") != std::string::npos) {
      scale = 0.5f;
    } else {
      const int64_t fanIn = shape.size() >= 2 ? product(shape) / shape[0] : 1;
      scale = 1.7f / std::sqrt(static_cast<float>(fanIn));
    }
    constexpr size_t kChunk = 4096;
    uint16_t half[kChunk];
    for (size_t first = 0; first < n; first += kChunk) {
      const size_t count = std::min(kChunk, n - first);
      for (size_t i = 0; i < count; ++i) out[first + i] = offset + scale * next();
      floatToHalf(out + first, half, count);
      halfToFloat(half, out + first, count);
    }
  };
}

}  // namespace vocanta::whisper
