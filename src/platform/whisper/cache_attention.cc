#include "platform/whisper/cache_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/whisper/backend.h"
#include "platform/whisper/half.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper::kernels {
namespace {

constexpr int kMaxHeadDim = 256;

// Scores of one query against `visible` keys, written to scores; returns their maximum.
using ScoreFn = float (*)(const float* q, const uint16_t* k, int visible, int hd, float scale,
                          float* scores);
// out[c] = sum_j p[j] * v[j][c] / norm.
using MixFn = void (*)(const float* p, const uint16_t* v, int visible, int hd, float norm,
                       float* out);

float scoresScalar(const float* q, const uint16_t* k, int visible, int hd, float scale,
                   float* scores) {
  float top = -std::numeric_limits<float>::infinity();
  for (int j = 0; j < visible; ++j) {
    float acc = 0;
    for (int c = 0; c < hd; ++c) acc += q[c] * halfToFloat(k[static_cast<size_t>(j) * hd + c]);
    scores[j] = acc * scale;
    top = std::max(top, scores[j]);
  }
  return top;
}

void mixScalar(const float* p, const uint16_t* v, int visible, int hd, float norm, float* out) {
  std::fill(out, out + hd, 0.0f);
  for (int j = 0; j < visible; ++j) {
    for (int c = 0; c < hd; ++c) out[c] += p[j] * halfToFloat(v[static_cast<size_t>(j) * hd + c]);
  }
  for (int c = 0; c < hd; ++c) out[c] *= norm;
}

__attribute__((target("avx512f,f16c,fma"))) float scoresAvx512(const float* q, const uint16_t* k,
                                                               int visible, int hd, float scale,
                                                               float* scores) {
  float top = -std::numeric_limits<float>::infinity();
  __m512 qv[kMaxHeadDim / 16];
  for (int c = 0; c < hd; c += 16) qv[c / 16] = _mm512_loadu_ps(q + c);
  for (int j = 0; j < visible; ++j) {
    const uint16_t* kj = k + static_cast<size_t>(j) * hd;
    __m512 acc = _mm512_setzero_ps();
    for (int c = 0; c < hd; c += 16) {
      const __m512 kv =
          _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kj + c)));
      acc = _mm512_fmadd_ps(kv, qv[c / 16], acc);
    }
    scores[j] = _mm512_reduce_add_ps(acc) * scale;
    top = std::max(top, scores[j]);
  }
  return top;
}

__attribute__((target("avx512f,f16c,fma"))) void mixAvx512(const float* p, const uint16_t* v,
                                                           int visible, int hd, float norm,
                                                           float* out) {
  __m512 acc[kMaxHeadDim / 16];
  for (int c = 0; c < hd; c += 16) acc[c / 16] = _mm512_setzero_ps();
  for (int j = 0; j < visible; ++j) {
    const uint16_t* vj = v + static_cast<size_t>(j) * hd;
    const __m512 pj = _mm512_set1_ps(p[j]);
    for (int c = 0; c < hd; c += 16) {
      const __m512 vv =
          _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(vj + c)));
      acc[c / 16] = _mm512_fmadd_ps(pj, vv, acc[c / 16]);
    }
  }
  const __m512 scale = _mm512_set1_ps(norm);
  for (int c = 0; c < hd; c += 16) _mm512_storeu_ps(out + c, _mm512_mul_ps(acc[c / 16], scale));
}

__attribute__((target("avx2,f16c,fma"))) float scoresAvx2(const float* q, const uint16_t* k,
                                                          int visible, int hd, float scale,
                                                          float* scores) {
  float top = -std::numeric_limits<float>::infinity();
  for (int j = 0; j < visible; ++j) {
    const uint16_t* kj = k + static_cast<size_t>(j) * hd;
    __m256 acc = _mm256_setzero_ps();
    for (int c = 0; c < hd; c += 8) {
      const __m256 kv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kj + c)));
      acc = _mm256_fmadd_ps(kv, _mm256_loadu_ps(q + c), acc);
    }
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    scores[j] = _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1))) * scale;
    top = std::max(top, scores[j]);
  }
  return top;
}

__attribute__((target("avx2,f16c,fma"))) void mixAvx2(const float* p, const uint16_t* v,
                                                      int visible, int hd, float norm, float* out) {
  __m256 acc[kMaxHeadDim / 8];
  for (int c = 0; c < hd; c += 8) acc[c / 8] = _mm256_setzero_ps();
  for (int j = 0; j < visible; ++j) {
    const uint16_t* vj = v + static_cast<size_t>(j) * hd;
    const __m256 pj = _mm256_set1_ps(p[j]);
    for (int c = 0; c < hd; c += 8) {
      const __m256 vv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vj + c)));
      acc[c / 8] = _mm256_fmadd_ps(pj, vv, acc[c / 8]);
    }
  }
  const __m256 scale = _mm256_set1_ps(norm);
  for (int c = 0; c < hd; c += 8) _mm256_storeu_ps(out + c, _mm256_mul_ps(acc[c / 8], scale));
}

struct Kernels {
  ScoreFn scores;
  MixFn mix;
};

Kernels choose(int hd) {
  // Under the engine's instruction-set cap (VOCANTA_WHISPER_ISA).
  if (hd <= kMaxHeadDim && hd % 16 == 0 && backend::isa() >= Isa::kAvx512) {
    return {scoresAvx512, mixAvx512};
  }
  if (hd <= kMaxHeadDim && hd % 8 == 0 && cpuFeatures().avx2) return {scoresAvx2, mixAvx2};
  return {scoresScalar, mixScalar};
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

void attendCached(const float* q, int ldq, int nq, const uint16_t* keys, const uint16_t* values,
                  size_t headStride, int nk, int heads, int headDim, int causalOffset, float* out,
                  int ldo) {
  const Kernels k = choose(headDim);
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  parallelChunks(heads * nq, 1, [&](int begin, int end) {
    thread_local std::vector<float> scores;
    scores.resize(nk);
    for (int item = begin; item < end; ++item) {
      const int h = item / nq, i = item % nq;
      const int visible = causalOffset >= 0 ? std::min(nk, causalOffset + i + 1) : nk;
      const float* qi = q + static_cast<size_t>(i) * ldq + h * headDim;
      const uint16_t* kh = keys + h * headStride;
      const uint16_t* vh = values + h * headStride;
      const float top = k.scores(qi, kh, visible, headDim, scale, scores.data());
      for (int j = 0; j < visible; ++j) scores[j] -= top;
      expInPlace(scores.data(), visible);
      float sum = 0;
      for (int j = 0; j < visible; ++j) sum += scores[j];
      k.mix(scores.data(), vh, visible, headDim, 1.0f / sum,
            out + static_cast<size_t>(i) * ldo + h * headDim);
    }
  });
}

}  // namespace vocanta::whisper::kernels
