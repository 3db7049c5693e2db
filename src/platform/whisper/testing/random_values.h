#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vocanta::whisper::test_support {

// `n` values drawn uniformly from [-scale, scale] with a fixed seed: the same inputs on every
// run, for comparing kernels with their references.
inline std::vector<float> randomVector(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace vocanta::whisper::test_support
