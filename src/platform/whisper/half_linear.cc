#include "platform/whisper/half_linear.h"

#include <immintrin.h>

#include <algorithm>

#include "platform/whisper/backend.h"
#include "platform/whisper/half.h"
#include "platform/whisper/half_vectors.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper::kernels {
namespace {

constexpr int kB = kHalfBlockRows;
constexpr int kG = kHalfGroup;

int paddedInputs(int in) { return (in + kG - 1) / kG * kG; }
size_t blockSize(int in) { return static_cast<size_t>(kB) * paddedInputs(in); }

// How far ahead of the loads the weights are prefetched, in bytes.
constexpr int kPrefetchBytes = 1024;

// Products of `rows` rows of x with weight blocks begin .. end: y [r * ldy + 4 * (b - begin) + k]
// for row k of block b, padding rows included. Rows of x beyond what a kernel holds in
// registers take further passes over the blocks.
using BlockKernel = void (*)(const float* x, int rows, int in, const uint16_t* w, int begin,
                             int end, float* y, int ldy);

void scalarBlocks(const float* x, int rows, int in, const uint16_t* w, int begin, int end, float* y,
                  int ldy) {
  for (int b = begin; b < end; ++b) {
    const uint16_t* p = w + static_cast<size_t>(b) * blockSize(in);
    for (int r = 0; r < rows; ++r) {
      const float* xr = x + static_cast<size_t>(r) * in;
      for (int k = 0; k < kB; ++k) {
        float acc = 0.0f;
        for (int i = 0; i < in; ++i)
          acc += halfToFloat(p[(i / kG) * kB * kG + k * kG + i % kG]) * xr[i];
        y[static_cast<size_t>(r) * ldy + (b - begin) * kB + k] = acc;
      }
    }
  }
}

// One group of kB weight rows against NR rows of x.
template <int NR>
__attribute__((target("avx512f,f16c"), always_inline)) inline void avx512Group(
    const uint16_t* g, const __m512 (&xv)[NR], __m512 (&acc)[kB][NR]) {
  for (int k = 0; k < kB; ++k) {
    const __m512 wv = widen16(g + k * kG);
    for (int r = 0; r < NR; ++r) acc[k][r] = _mm512_fmadd_ps(wv, xv[r], acc[k][r]);
  }
}

// NB consecutive blocks (adjacent in memory) against NR rows of x, each x load shared by all
// of them.
template <int NR, int NB>
__attribute__((target("avx512f,f16c"), always_inline)) inline void avx512BlockRun(
    const float* x, int in, const uint16_t* w, int b, float* y, int ldy) {
  const int groups = in / kG;
  const __mmask16 tail = static_cast<__mmask16>((1u << (in % kG)) - 1);
  const uint16_t* p[NB];
  for (int n = 0; n < NB; ++n) p[n] = w + static_cast<size_t>(b + n) * blockSize(in);
  __m512 acc[NB][kB][NR];
  for (int n = 0; n < NB; ++n)
    for (int k = 0; k < kB; ++k)
      for (int r = 0; r < NR; ++r) acc[n][k][r] = _mm512_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    __m512 xv[NR];
    for (int r = 0; r < NR; ++r) xv[r] = _mm512_loadu_ps(x + static_cast<size_t>(r) * in + g * kG);
    for (int n = 0; n < NB; ++n) {
      _mm_prefetch(reinterpret_cast<const char*>(p[n]) + kPrefetchBytes, _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(p[n]) + kPrefetchBytes + 64, _MM_HINT_NTA);
      avx512Group<NR>(p[n], xv, acc[n]);
      p[n] += kB * kG;
    }
  }
  if (tail != 0) {
    __m512 xv[NR];
    for (int r = 0; r < NR; ++r)
      xv[r] = _mm512_maskz_loadu_ps(tail, x + static_cast<size_t>(r) * in + groups * kG);
    for (int n = 0; n < NB; ++n) avx512Group<NR>(p[n], xv, acc[n]);
  }
  for (int n = 0; n < NB; ++n)
    for (int r = 0; r < NR; ++r)
      for (int k = 0; k < kB; ++k)
        y[static_cast<size_t>(r) * ldy + n * kB + k] = _mm512_reduce_add_ps(acc[n][k][r]);
}

// Inputs from which one row of x takes two blocks per pass. A long row (the decoder's second
// MLP product: 5120 inputs, 20 KB) does not stay in the L1 cache beside the weight stream and
// is read again from L2 for every block; two blocks per pass halve those reads. Shorter rows
// stay in L1, and there one stream per thread measured faster than two.
constexpr int kPairedInputs = 2048;

template <int NR>
__attribute__((target("avx512f,f16c"))) void avx512Rows(const float* x, int in, const uint16_t* w,
                                                        int begin, int end, float* y, int ldy) {
  int b = begin;
  if constexpr (NR == 1) {
    if (in >= kPairedInputs) {
      for (; b + 2 <= end; b += 2) avx512BlockRun<NR, 2>(x, in, w, b, y + (b - begin) * kB, ldy);
    }
  }
  for (; b < end; ++b) avx512BlockRun<NR, 1>(x, in, w, b, y + (b - begin) * kB, ldy);
}

__attribute__((target("avx512f,f16c"))) void avx512Blocks(const float* x, int rows, int in,
                                                          const uint16_t* w, int begin, int end,
                                                          float* y, int ldy) {
  constexpr int kRows = 4;
  for (int r0 = 0; r0 < rows; r0 += kRows) {
    const float* xb = x + static_cast<size_t>(r0) * in;
    float* yb = y + static_cast<size_t>(r0) * ldy;
    switch (std::min(kRows, rows - r0)) {
      case 1:
        avx512Rows<1>(xb, in, w, begin, end, yb, ldy);
        break;
      case 2:
        avx512Rows<2>(xb, in, w, begin, end, yb, ldy);
        break;
      case 3:
        avx512Rows<3>(xb, in, w, begin, end, yb, ldy);
        break;
      default:
        avx512Rows<4>(xb, in, w, begin, end, yb, ldy);
        break;
    }
  }
}

template <int NR>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void avx2Group(
    const uint16_t* g, const __m256 (&lo)[NR], const __m256 (&hi)[NR], __m256 (&acc)[kB][NR]) {
  for (int k = 0; k < kB; ++k) {
    const __m256 wl = widen8(g + k * kG);
    const __m256 wh = widen8(g + k * kG + 8);
    for (int r = 0; r < NR; ++r) {
      acc[k][r] = _mm256_fmadd_ps(wl, lo[r], acc[k][r]);
      acc[k][r] = _mm256_fmadd_ps(wh, hi[r], acc[k][r]);
    }
  }
}

// NB consecutive blocks against NR rows of x, as avx512BlockRun. Sixteen registers hold the
// accumulators of two blocks for one row of x, or of one block for two rows.
template <int NR, int NB>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void avx2BlockRun(
    const float* x, int in, const uint16_t* w, int b, float* y, int ldy) {
  const int groups = in / kG;
  const int rest = in % kG;
  const uint16_t* p[NB];
  for (int n = 0; n < NB; ++n) p[n] = w + static_cast<size_t>(b + n) * blockSize(in);
  __m256 acc[NB][kB][NR];
  for (int n = 0; n < NB; ++n)
    for (int k = 0; k < kB; ++k)
      for (int r = 0; r < NR; ++r) acc[n][k][r] = _mm256_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    __m256 lo[NR], hi[NR];
    for (int r = 0; r < NR; ++r) {
      const float* xr = x + static_cast<size_t>(r) * in + g * kG;
      lo[r] = _mm256_loadu_ps(xr);
      hi[r] = _mm256_loadu_ps(xr + 8);
    }
    for (int n = 0; n < NB; ++n) {
      _mm_prefetch(reinterpret_cast<const char*>(p[n]) + kPrefetchBytes, _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(p[n]) + kPrefetchBytes + 64, _MM_HINT_NTA);
      avx2Group<NR>(p[n], lo, hi, acc[n]);
      p[n] += kB * kG;
    }
  }
  if (rest != 0) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i maskLo = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), lane);
    const __m256i maskHi = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest - 8), lane);
    __m256 lo[NR], hi[NR];
    for (int r = 0; r < NR; ++r) {
      const float* xr = x + static_cast<size_t>(r) * in + groups * kG;
      lo[r] = _mm256_maskload_ps(xr, maskLo);
      hi[r] = _mm256_maskload_ps(xr + 8, maskHi);
    }
    for (int n = 0; n < NB; ++n) avx2Group<NR>(p[n], lo, hi, acc[n]);
  }
  for (int n = 0; n < NB; ++n)
    for (int r = 0; r < NR; ++r)
      for (int k = 0; k < kB; ++k)
        y[static_cast<size_t>(r) * ldy + n * kB + k] = sum8(acc[n][k][r]);
}

template <int NR>
__attribute__((target("avx2,fma,f16c"))) void avx2Rows(const float* x, int in, const uint16_t* w,
                                                       int begin, int end, float* y, int ldy) {
  int b = begin;
  if constexpr (NR == 1) {
    if (in >= kPairedInputs) {
      for (; b + 2 <= end; b += 2) avx2BlockRun<NR, 2>(x, in, w, b, y + (b - begin) * kB, ldy);
    }
  }
  for (; b < end; ++b) avx2BlockRun<NR, 1>(x, in, w, b, y + (b - begin) * kB, ldy);
}

__attribute__((target("avx2,fma,f16c"))) void avx2Blocks(const float* x, int rows, int in,
                                                         const uint16_t* w, int begin, int end,
                                                         float* y, int ldy) {
  for (int r0 = 0; r0 < rows; r0 += 2) {
    const float* xb = x + static_cast<size_t>(r0) * in;
    float* yb = y + static_cast<size_t>(r0) * ldy;
    if (rows - r0 == 1) {
      avx2Rows<1>(xb, in, w, begin, end, yb, ldy);
    } else {
      avx2Rows<2>(xb, in, w, begin, end, yb, ldy);
    }
  }
}

BlockKernel chooseKernel() {
  // Under the engine's instruction-set cap (VOCANTA_WHISPER_ISA).
  if (backend::isa() >= Isa::kAvx512) return avx512Blocks;
  if (cpuFeatures().avx2) return avx2Blocks;
  return scalarBlocks;
}

// Row blocks of x handled per call of the kernel: the results of one pass go to a small
// stack buffer.
constexpr int kRowBlock = 4;

// Output blocks begin .. end of one projection, on the calling thread.
void projectBlocks(const float* x, int rows, int in, const uint16_t* w, const float* bias, int out,
                   float* y, bool accumulate, bool gelu, int begin, int end) {
  static const BlockKernel kernel = chooseKernel();
  // Results go to a small stack buffer first, so y is read once when accumulating and the
  // padding rows of the last block are never written.
  constexpr int kChunk = 64;  // blocks
  constexpr int kWidth = kChunk * kB;
  float partial[kRowBlock * kWidth];
  for (int b = begin; b < end; b += kChunk) {
    const int nb = std::min(kChunk, end - b);
    const int o = b * kB;
    const int n = std::min(nb * kB, out - o);
    for (int r0 = 0; r0 < rows; r0 += kRowBlock) {
      const int nr = std::min(kRowBlock, rows - r0);
      kernel(x + static_cast<size_t>(r0) * in, nr, in, w, b, b + nb, partial, kWidth);
      for (int r = 0; r < nr; ++r) {
        float* yr = y + static_cast<size_t>(r0 + r) * out + o;
        const float* pr = partial + r * kWidth;
        for (int j = 0; j < n; ++j) {
          const float v = (accumulate ? yr[j] : 0.0f) + pr[j];
          yr[j] = bias != nullptr ? v + bias[o + j] : v;
        }
        if (gelu) geluInline(yr, n);
      }
    }
  }
}

int blocks(int out) { return (out + kB - 1) / kB; }

// Blocks per chunk: about eight chunks per thread, so that a thread slowed by others on the
// machine hands its later chunks to the rest and the threads finish a product close together;
// at least 8 blocks (a chunk is one sequential read of its weights).
int chunkGrain(int blockCount) {
  const int chunks = 8 * ThreadPool::instance().size();
  return std::max(8, (blockCount + chunks - 1) / chunks);
}

}  // namespace

size_t interleavedHalfSize(int out, int in) {
  return static_cast<size_t>(blocks(out)) * blockSize(in);
}

void storeInterleavedHalfRow(uint16_t* w, int in, int row, const uint16_t* src) {
  uint16_t* block = w + static_cast<size_t>(row / kB) * blockSize(in) + (row % kB) * kG;
  for (int i = 0; i < in; ++i) block[(i / kG) * kB * kG + i % kG] = src[i];
}

std::vector<uint16_t> interleaveHalf(const uint16_t* w, int out, int in) {
  std::vector<uint16_t> result(interleavedHalfSize(out, in), 0);
  for (int o = 0; o < out; ++o) {
    storeInterleavedHalfRow(result.data(), in, o, w + static_cast<size_t>(o) * in);
  }
  return result;
}

void interleavedHalfRow(const uint16_t* w, int in, int row, float* dst) {
  const uint16_t* block = w + static_cast<size_t>(row / kB) * blockSize(in) + (row % kB) * kG;
  for (int i = 0; i < in; i += kG) {
    halfToFloat(block + (i / kG) * kB * kG, dst + i, std::min(kG, in - i));
  }
}

void linearHalf(const float* x, int rows, int in, const uint16_t* w, const float* bias, int out,
                float* y, bool accumulate, bool gelu) {
  const int count = blocks(out);
  parallelChunks(count, chunkGrain(count), [&](int begin, int end) {
    projectBlocks(x, rows, in, w, bias, out, y, accumulate, gelu, begin, end);
  });
}

void linearHalfMany(const float* x, int rows, int in, std::span<const HalfProjection> jobs) {
  int total = 0;
  for (const HalfProjection& j : jobs) total += blocks(j.out);
  parallelChunks(total, chunkGrain(total), [&](int begin, int end) {
    int first = 0;
    for (const HalfProjection& j : jobs) {
      const int from = std::max(begin, first) - first;
      const int to = std::min(end, first + blocks(j.out)) - first;
      if (from < to) projectBlocks(x, rows, in, j.w, j.bias, j.out, j.y, false, false, from, to);
      first += blocks(j.out);
    }
  });
}

}  // namespace vocanta::whisper::kernels
