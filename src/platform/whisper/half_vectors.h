#pragma once

// Vector helpers shared by the half-float kernels (products and cached attention). Each carries
// its own target attribute, so it inlines into kernels compiled for that level or above.

#include <immintrin.h>

#include <cstdint>

namespace vocanta::whisper::kernels {

// Sixteen half floats at p, widened to floats.
__attribute__((target("avx512f,f16c"), always_inline)) inline __m512 widen16(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Sixteen floats at p (the same call for kernels templated over half or single precision).
__attribute__((target("avx512f"), always_inline)) inline __m512 widen16(const float* p) {
  return _mm512_loadu_ps(p);
}

// Eight half floats at p, widened to floats.
__attribute__((target("avx2,f16c"), always_inline)) inline __m256 widen8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Eight floats at p.
__attribute__((target("avx2"), always_inline)) inline __m256 widen8(const float* p) {
  return _mm256_loadu_ps(p);
}

// The sum of the eight lanes of v.
__attribute__((target("avx2"), always_inline)) inline float sum8(__m256 v) {
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

}  // namespace vocanta::whisper::kernels
