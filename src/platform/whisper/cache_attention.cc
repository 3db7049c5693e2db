#include "platform/whisper/cache_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/whisper/backend.h"
#include "platform/whisper/half.h"
#include "platform/whisper/half_vectors.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper::kernels {
namespace {

constexpr int kMaxHeadDim = 256;

// The kernels below read caches of half floats (uint16_t) or of floats (T).

// Scores of one query against `visible` keys, written to scores.
template <typename T>
using ScoreFn = void (*)(const float* q, const T* k, int visible, int hd, float scale,
                         float* scores);
// out[c] = sum_j p[j] * v[j][c].
template <typename T>
using MixFn = void (*)(const float* p, const T* v, int visible, int hd, float* out);

inline float widen(uint16_t h) { return halfToFloat(h); }
inline float widen(float f) { return f; }

template <typename T>
void scoresScalar(const float* q, const T* k, int visible, int hd, float scale, float* scores) {
  for (int j = 0; j < visible; ++j) {
    float acc = 0;
    for (int c = 0; c < hd; ++c) acc += q[c] * widen(k[static_cast<size_t>(j) * hd + c]);
    scores[j] = acc * scale;
  }
}

template <typename T>
void mixScalar(const float* p, const T* v, int visible, int hd, float* out) {
  std::fill(out, out + hd, 0.0f);
  for (int j = 0; j < visible; ++j) {
    for (int c = 0; c < hd; ++c) out[c] += p[j] * widen(v[static_cast<size_t>(j) * hd + c]);
  }
}

// Lane i of the result is the sum of the sixteen lanes of v[i]: four rounds of pairwise adds
// over shuffled halves, in place of sixteen separate horizontal sums.
__attribute__((target("avx512f"), always_inline)) inline __m512 laneSums(const __m512 (&v)[16]) {
  // Pairs of vectors: within each 128-bit lane, (a, b, a, b) partial sums of v[2i], v[2i+1].
  __m512 pairs[8];
  for (int i = 0; i < 8; ++i) {
    pairs[i] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]),
                             _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]));
  }
  // Quads: within each 128-bit lane, one partial sum of each of v[4i] .. v[4i+3].
  __m512 quads[4];
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(pairs[2 * i]), b = _mm512_castps_pd(pairs[2 * i + 1]);
    quads[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)),
                             _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
  // Add the 128-bit lanes of each quad together: 0x88 takes lanes 0 and 2 of each operand,
  // 0xdd lanes 1 and 3.
  const __m512 low = _mm512_add_ps(_mm512_shuffle_f32x4(quads[0], quads[1], 0x88),
                                   _mm512_shuffle_f32x4(quads[0], quads[1], 0xdd));
  const __m512 high = _mm512_add_ps(_mm512_shuffle_f32x4(quads[2], quads[3], 0x88),
                                    _mm512_shuffle_f32x4(quads[2], quads[3], 0xdd));
  return _mm512_add_ps(_mm512_shuffle_f32x4(low, high, 0x88),
                       _mm512_shuffle_f32x4(low, high, 0xdd));
}

// The kernels below take the head width as a template argument where it is known (kChunks
// vectors of 16 or 8 floats; 0: hd at run time): with a constant width the compiler keeps the
// accumulators in registers rather than in memory.

// Sixteen keys at a time, each with its own accumulator (independent chains the core overlaps),
// their sums gathered into one vector of scores.
template <typename T, int kChunks>
__attribute__((target("avx512f,f16c,fma"))) void scoresAvx512(const float* q, const T* k,
                                                              int visible, int hd, float scale,
                                                              float* scores) {
  const int chunks = kChunks > 0 ? kChunks : hd / 16;
  __m512 qv[kMaxHeadDim / 16];
  for (int c = 0; c < chunks; ++c) qv[c] = _mm512_loadu_ps(q + 16 * c);
  const __m512 scaleV = _mm512_set1_ps(scale);
  int j = 0;
  for (; j + 16 <= visible; j += 16) {
    __m512 acc[16];
    for (int r = 0; r < 16; ++r) {
      const T* kr = k + static_cast<size_t>(j + r) * hd;
      __m512 a = _mm512_mul_ps(widen16(kr), qv[0]);
      for (int c = 1; c < chunks; ++c) a = _mm512_fmadd_ps(widen16(kr + 16 * c), qv[c], a);
      acc[r] = a;
    }
    _mm512_storeu_ps(scores + j, _mm512_mul_ps(laneSums(acc), scaleV));
  }
  for (; j < visible; ++j) {
    const T* kj = k + static_cast<size_t>(j) * hd;
    __m512 acc = _mm512_setzero_ps();
    for (int c = 0; c < chunks; ++c) acc = _mm512_fmadd_ps(widen16(kj + 16 * c), qv[c], acc);
    scores[j] = _mm512_reduce_add_ps(acc) * scale;
  }
}

// Two rows of values at a time into two sets of accumulators, so that each accumulator waits
// on the latency of a multiply-add only every other row.
template <typename T, int kChunks>
__attribute__((target("avx512f,f16c,fma"))) void mixAvx512(const float* p, const T* v, int visible,
                                                           int hd, float* out) {
  const int chunks = kChunks > 0 ? kChunks : hd / 16;
  __m512 even[kMaxHeadDim / 16], odd[kMaxHeadDim / 16];
  for (int c = 0; c < chunks; ++c) even[c] = odd[c] = _mm512_setzero_ps();
  int j = 0;
  for (; j + 2 <= visible; j += 2) {
    const T* v0 = v + static_cast<size_t>(j) * hd;
    const T* v1 = v0 + hd;
    const __m512 p0 = _mm512_set1_ps(p[j]), p1 = _mm512_set1_ps(p[j + 1]);
    for (int c = 0; c < chunks; ++c) {
      even[c] = _mm512_fmadd_ps(p0, widen16(v0 + 16 * c), even[c]);
      odd[c] = _mm512_fmadd_ps(p1, widen16(v1 + 16 * c), odd[c]);
    }
  }
  if (j < visible) {
    const T* vj = v + static_cast<size_t>(j) * hd;
    const __m512 pj = _mm512_set1_ps(p[j]);
    for (int c = 0; c < chunks; ++c) even[c] = _mm512_fmadd_ps(pj, widen16(vj + 16 * c), even[c]);
  }
  for (int c = 0; c < chunks; ++c) _mm512_storeu_ps(out + 16 * c, _mm512_add_ps(even[c], odd[c]));
}

// Lane i of the result is the sum of the eight lanes of v[i].
__attribute__((target("avx2"), always_inline)) inline __m256 laneSums(const __m256 (&v)[8]) {
  // hadd: within each 128-bit lane, (a0+a1, a2+a3, b0+b1, b2+b3).
  const __m256 first = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
  const __m256 second = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
  // Each 128-bit lane now holds one partial sum of four vectors; add the two lanes.
  return _mm256_add_ps(_mm256_permute2f128_ps(first, second, 0x20),
                       _mm256_permute2f128_ps(first, second, 0x31));
}

// Eight keys at a time, each with its own accumulator, as the AVX-512 copy does.
template <typename T, int kChunks>
__attribute__((target("avx2,f16c,fma"))) void scoresAvx2(const float* q, const T* k, int visible,
                                                         int hd, float scale, float* scores) {
  if (kChunks > 0) hd = 8 * kChunks;
  const __m256 scaleV = _mm256_set1_ps(scale);
  int j = 0;
  for (; j + 8 <= visible; j += 8) {
    __m256 acc[8];
    for (int r = 0; r < 8; ++r) {
      const T* kr = k + static_cast<size_t>(j + r) * hd;
      __m256 a = _mm256_mul_ps(widen8(kr), _mm256_loadu_ps(q));
      for (int c = 8; c < hd; c += 8)
        a = _mm256_fmadd_ps(widen8(kr + c), _mm256_loadu_ps(q + c), a);
      acc[r] = a;
    }
    _mm256_storeu_ps(scores + j, _mm256_mul_ps(laneSums(acc), scaleV));
  }
  for (; j < visible; ++j) {
    const T* kj = k + static_cast<size_t>(j) * hd;
    __m256 acc = _mm256_setzero_ps();
    for (int c = 0; c < hd; c += 8)
      acc = _mm256_fmadd_ps(widen8(kj + c), _mm256_loadu_ps(q + c), acc);
    scores[j] = sum8(acc) * scale;
  }
}

template <typename T, int kChunks>
__attribute__((target("avx2,f16c,fma"))) void mixAvx2(const float* p, const T* v, int visible,
                                                      int hd, float* out) {
  if (kChunks > 0) hd = 8 * kChunks;
  __m256 acc[kMaxHeadDim / 8];
  for (int c = 0; c < hd; c += 8) acc[c / 8] = _mm256_setzero_ps();
  for (int j = 0; j < visible; ++j) {
    const T* vj = v + static_cast<size_t>(j) * hd;
    const __m256 pj = _mm256_set1_ps(p[j]);
    for (int c = 0; c < hd; c += 8) acc[c / 8] = _mm256_fmadd_ps(pj, widen8(vj + c), acc[c / 8]);
  }
  for (int c = 0; c < hd; c += 8) _mm256_storeu_ps(out + c, acc[c / 8]);
}

template <typename T>
struct Kernels {
  ScoreFn<T> scores;
  MixFn<T> mix;
};

// Every Whisper checkpoint has heads of 64.
constexpr int kWhisperHeadDim = 64;

template <typename T>
Kernels<T> choose(int hd) {
  // Under the engine's instruction-set cap (VOCANTA_WHISPER_ISA).
  if (hd <= kMaxHeadDim && hd % 16 == 0 && backend::isa() >= Isa::kAvx512) {
    if (hd == kWhisperHeadDim) {
      return {scoresAvx512<T, kWhisperHeadDim / 16>, mixAvx512<T, kWhisperHeadDim / 16>};
    }
    return {scoresAvx512<T, 0>, mixAvx512<T, 0>};
  }
  if (hd <= kMaxHeadDim && hd % 8 == 0 && cpuFeatures().avx2) {
    if (hd == kWhisperHeadDim)
      return {scoresAvx2<T, kWhisperHeadDim / 8>, mixAvx2<T, kWhisperHeadDim / 8>};
    return {scoresAvx2<T, 0>, mixAvx2<T, 0>};
  }
  return {scoresScalar<T>, mixScalar<T>};
}

template <typename T>
void attend(const float* q, int ldq, int nq, const T* keys, const T* values, size_t headStride,
            int nk, int heads, int headDim, int causalOffset, float* out, int ldo) {
  const Kernels<T> k = choose<T>(headDim);
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  parallelChunks(heads * nq, 1, [&](int begin, int end) {
    thread_local std::vector<float> scores;
    scores.resize(nk);
    for (int item = begin; item < end; ++item) {
      const int h = item / nq, i = item % nq;
      const int visible = causalOffset >= 0 ? std::min(nk, causalOffset + i + 1) : nk;
      const float* qi = q + static_cast<size_t>(i) * ldq + h * headDim;
      const T* kh = keys + h * headStride;
      const T* vh = values + h * headStride;
      k.scores(qi, kh, visible, headDim, scale, scores.data());
      softmaxInline(scores.data(), 1, visible, visible);
      k.mix(scores.data(), vh, visible, headDim, out + static_cast<size_t>(i) * ldo + h * headDim);
    }
  });
}

}  // namespace

void storeHeads(const float* rows, int n, int heads, int headDim, uint16_t* cache,
                size_t headStride, int first) {
  const int d = heads * headDim;
  for (int i = 0; i < n; ++i) {
    for (int h = 0; h < heads; ++h) {
      floatToHalf(rows + static_cast<size_t>(i) * d + h * headDim,
                  cache + h * headStride + static_cast<size_t>(first + i) * headDim, headDim);
    }
  }
}

void storeHeads(const float* rows, int n, int heads, int headDim, float* cache, size_t headStride,
                int first) {
  const int d = heads * headDim;
  for (int i = 0; i < n; ++i) {
    for (int h = 0; h < heads; ++h) {
      const float* from = rows + static_cast<size_t>(i) * d + h * headDim;
      std::copy(from, from + headDim,
                cache + h * headStride + static_cast<size_t>(first + i) * headDim);
    }
  }
}

void attendCached(const float* q, int ldq, int nq, const uint16_t* keys, const uint16_t* values,
                  size_t headStride, int nk, int heads, int headDim, int causalOffset, float* out,
                  int ldo) {
  attend(q, ldq, nq, keys, values, headStride, nk, heads, headDim, causalOffset, out, ldo);
}

void attendCached(const float* q, int ldq, int nq, const float* keys, const float* values,
                  size_t headStride, int nk, int heads, int headDim, int causalOffset, float* out,
                  int ldo) {
  attend(q, ldq, nq, keys, values, headStride, nk, heads, headDim, causalOffset, out, ldo);
}

}  // namespace vocanta::whisper::kernels
