#include "platform/whisper/half.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "platform/os/cpu_level.h"

namespace vocanta::whisper {

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the mantissa.
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t floatToHalf(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t absBits = bits & 0x7fffffffu;
  if (absBits >= 0x7f800000u) {  // infinity or NaN
    return sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0u);
  }
  if (absBits >= 0x477ff000u) return sign | 0x7c00u;  // rounds to infinity
  if (absBits < 0x38800000u) {                        // subnormal half or zero
    if (absBits < 0x33000000u) return sign;           // below half the smallest subnormal
    const uint32_t exponent = absBits >> 23;
    const uint32_t mantissa = (absBits & 0x7fffffu) | 0x800000u;
    const uint32_t shift = 126 - exponent;  // 14..24
    uint32_t value = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (value & 1u))) ++value;
    return sign | static_cast<uint16_t>(value);
  }
  uint32_t value = ((absBits >> 23) - 112) << 10 | ((absBits >> 13) & 0x3ffu);
  const uint32_t rest = absBits & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (value & 1u))) ++value;
  return sign | static_cast<uint16_t>(value);
}

float bfloat16ToFloat(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

uint16_t floatToBfloat16(float f) {
  uint32_t bits = std::bit_cast<uint32_t>(f);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

namespace {

__attribute__((target("avx2,f16c"))) void halfToFloatF16c(const uint8_t* src, float* dst,
                                                          size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) {
    uint16_t h;
    std::memcpy(&h, src + 2 * i, 2);
    dst[i] = halfToFloat(h);
  }
}

__attribute__((target("avx2,f16c"))) void floatToHalfF16c(const float* src, uint16_t* dst,
                                                          size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < count; ++i) dst[i] = floatToHalf(src[i]);
}

// Whether the F16C conversions can run, read once: CPUID is slow (under a hypervisor each one
// traps, microseconds), and these run per cache row and head, tens of thousands of times a
// window.
bool f16c() {
  static const bool available = cpu::hasF16c() && __builtin_cpu_supports("avx2");
  return available;
}

}  // namespace

void floatToHalf(const float* src, uint16_t* dst, size_t count) {
  if (f16c()) {
    floatToHalfF16c(src, dst, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) dst[i] = floatToHalf(src[i]);
}

void halfToFloat(const void* src, float* dst, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(src);
  if (f16c()) {
    halfToFloatF16c(bytes, dst, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    uint16_t h;
    std::memcpy(&h, bytes + 2 * i, 2);
    dst[i] = halfToFloat(h);
  }
}

void bfloat16ToFloat(const void* src, float* dst, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < count; ++i) {
    uint16_t b;
    std::memcpy(&b, bytes + 2 * i, 2);
    dst[i] = bfloat16ToFloat(b);
  }
}

}  // namespace vocanta::whisper
