#include "platform/whisper/half_linear.h"

#include <immintrin.h>

#include <algorithm>

#include "platform/whisper/backend.h"
#include "platform/whisper/half.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper::kernels {
namespace {

// Rows of x handled per pass over the weights.
constexpr int kRowBlock = 4;

using RangeKernel = void (*)(const float* x, int rows, int in, const uint16_t* w, int begin,
                             int end, float* y, int ldy);

void scalarRange(const float* x, int rows, int in, const uint16_t* w, int begin, int end, float* y,
                 int ldy) {
  for (int o = begin; o < end; ++o) {
    const uint16_t* wr = w + static_cast<size_t>(o) * in;
    for (int r = 0; r < rows; ++r) {
      float acc = 0.0f;
      for (int i = 0; i < in; ++i) acc += halfToFloat(wr[i]) * x[static_cast<size_t>(r) * in + i];
      y[static_cast<size_t>(r) * ldy + o] = acc;
    }
  }
}

__attribute__((target("avx512f,f16c"))) void avx512Range(const float* x, int rows, int in,
                                                         const uint16_t* w, int begin, int end,
                                                         float* y, int ldy) {
  const int body = in - in % 16;
  for (int r0 = 0; r0 < rows; r0 += kRowBlock) {
    const int nr = std::min(kRowBlock, rows - r0);
    const float* xb = x + static_cast<size_t>(r0) * in;
    for (int o = begin; o < end; ++o) {
      const uint16_t* wr = w + static_cast<size_t>(o) * in;
      __m512 acc[kRowBlock] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                               _mm512_setzero_ps()};
      for (int i = 0; i < body; i += 16) {
        const __m512 wv =
            _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr + i)));
        for (int r = 0; r < nr; ++r) {
          acc[r] =
              _mm512_fmadd_ps(wv, _mm512_loadu_ps(xb + static_cast<size_t>(r) * in + i), acc[r]);
        }
      }
      for (int r = 0; r < nr; ++r) {
        float sum = _mm512_reduce_add_ps(acc[r]);
        for (int i = body; i < in; ++i)
          sum += halfToFloat(wr[i]) * xb[static_cast<size_t>(r) * in + i];
        y[static_cast<size_t>(r0 + r) * ldy + o] = sum;
      }
    }
  }
}

__attribute__((target("avx2,fma,f16c"))) void avx2Range(const float* x, int rows, int in,
                                                        const uint16_t* w, int begin, int end,
                                                        float* y, int ldy) {
  const int body = in - in % 8;
  for (int r0 = 0; r0 < rows; r0 += kRowBlock) {
    const int nr = std::min(kRowBlock, rows - r0);
    const float* xb = x + static_cast<size_t>(r0) * in;
    for (int o = begin; o < end; ++o) {
      const uint16_t* wr = w + static_cast<size_t>(o) * in;
      __m256 acc[kRowBlock] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                               _mm256_setzero_ps()};
      for (int i = 0; i < body; i += 8) {
        const __m256 wv =
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + i)));
        for (int r = 0; r < nr; ++r) {
          acc[r] =
              _mm256_fmadd_ps(wv, _mm256_loadu_ps(xb + static_cast<size_t>(r) * in + i), acc[r]);
        }
      }
      for (int r = 0; r < nr; ++r) {
        const __m128 s4 =
            _mm_add_ps(_mm256_castps256_ps128(acc[r]), _mm256_extractf128_ps(acc[r], 1));
        const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
        float sum = _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
        for (int i = body; i < in; ++i)
          sum += halfToFloat(wr[i]) * xb[static_cast<size_t>(r) * in + i];
        y[static_cast<size_t>(r0 + r) * ldy + o] = sum;
      }
    }
  }
}

RangeKernel chooseKernel() {
  // Under the engine's instruction-set cap (VOCANTA_WHISPER_ISA).
  if (backend::isa() >= Isa::kAvx512) return avx512Range;
  if (cpuFeatures().avx2) return avx2Range;
  return scalarRange;
}

}  // namespace

namespace {

// Output features begin .. end of one projection, on the calling thread.
void projectRange(const float* x, int rows, int in, const uint16_t* w, const float* bias, int out,
                  float* y, bool accumulate, bool gelu, int begin, int end) {
  static const RangeKernel kernel = chooseKernel();
  // Results go to a small stack buffer first when accumulating, so y is read once.
  constexpr int kChunk = 256;
  float partial[kRowBlock * kChunk];
  for (int o = begin; o < end; o += kChunk) {
    const int n = std::min(kChunk, end - o);
    for (int r0 = 0; r0 < rows; r0 += kRowBlock) {
      const int nr = std::min(kRowBlock, rows - r0);
      kernel(x + static_cast<size_t>(r0) * in, nr, in, w + static_cast<size_t>(o) * in, 0, n,
             partial, kChunk);
      for (int r = 0; r < nr; ++r) {
        float* yr = y + static_cast<size_t>(r0 + r) * out + o;
        const float* pr = partial + r * kChunk;
        for (int j = 0; j < n; ++j) {
          const float b = bias != nullptr ? bias[o + j] : 0.0f;
          yr[j] = (accumulate ? yr[j] : 0.0f) + pr[j] + b;
        }
        if (gelu) geluInline(yr, n);
      }
    }
  }
}

// Output features per chunk: about four chunks per thread, so that a thread slowed by others
// on the machine hands its later chunks to the rest; at least 64 (a chunk streams its share
// of the weights row by row).
int chunkGrain(int outputs) {
  const int chunks = 4 * ThreadPool::instance().size();
  return std::max(64, (outputs + chunks - 1) / chunks + 15) / 16 * 16;
}

}  // namespace

void linearHalf(const float* x, int rows, int in, const uint16_t* w, const float* bias, int out,
                float* y, bool accumulate, bool gelu) {
  parallelChunks(out, chunkGrain(out), [&](int begin, int end) {
    projectRange(x, rows, in, w, bias, out, y, accumulate, gelu, begin, end);
  });
}

void linearHalfMany(const float* x, int rows, int in, std::span<const HalfProjection> jobs) {
  int total = 0;
  for (const HalfProjection& j : jobs) total += j.out;
  parallelChunks(total, chunkGrain(total), [&](int begin, int end) {
    int first = 0;
    for (const HalfProjection& j : jobs) {
      const int from = std::max(begin, first) - first;
      const int to = std::min(end, first + j.out) - first;
      if (from < to) projectRange(x, rows, in, j.w, j.bias, j.out, j.y, false, false, from, to);
      first += j.out;
    }
  });
}

}  // namespace vocanta::whisper::kernels
