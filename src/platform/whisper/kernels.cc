#include "platform/whisper/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/pool.h"

// The hot loops are written once, as bodies inlined into one copy per instruction-set level
// (compiled for that level); the copy runs that the engine's cap allows, so that with the cap at
// AVX2 no AVX-512 instruction runs here (the loader's own choice would ignore the cap).
#define VOCANTA_BODY inline __attribute__((always_inline))

namespace vocanta::whisper::kernels {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// exp via 2^n * p(r), r = x - n ln2 in [-ln2/2, ln2/2]; degree-6 polynomial (~1 ulp).
// Branch-free (rounding by the 1.5 * 2^23 trick) so that loops over it vectorise.
VOCANTA_BODY float fastExp(float x) {
  // min/max rather than branches: AVX2 code has no masks to if-convert branches with.
  x = std::min(std::max(x, -87.3f), 88.7f);
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23
  const float shifted = x * 1.44269504088896341f + kRound;
  const float n = shifted - kRound;
  float r = x - n * 0.693359375f;
  r -= n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  // The low bits of `shifted` hold n; move them into the exponent field.
  const int32_t bits = (std::bit_cast<int32_t>(shifted) - 0x4B400000 + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// erf with |error| < 1.5e-7 in exact arithmetic (Abramowitz and Stegun 7.1.26: a degree-5
// polynomial in t = 1 / (1 + p|x|) times exp(-x^2), evaluated with fastExp).
VOCANTA_BODY float fastErf(float x) {
  const float z = x < 0 ? -x : x;
  const float t = 1.0f / (1.0f + 0.3275911f * z);
  float p = 1.061405429f;
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const float r = 1.0f - p * t * fastExp(-z * z);
  return x < 0 ? -r : r;
}

VOCANTA_BODY void layerNormRows(const float* in, float* out, int rows, int cols, const float* gamma,
                                const float* beta) {
  for (int r = 0; r < rows; ++r) {
    const float* x = in + static_cast<size_t>(r) * cols;
    float* y = out + static_cast<size_t>(r) * cols;
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int c = 0; c < cols; ++c) sum += x[c];
    const float mean = sum / cols;
    float var = 0.0f;
#pragma omp simd reduction(+ : var)
    for (int c = 0; c < cols; ++c) var += (x[c] - mean) * (x[c] - mean);
    const float inv = 1.0f / std::sqrt(var / cols + 1e-5f);
    for (int c = 0; c < cols; ++c) y[c] = (x[c] - mean) * inv * gamma[c] + beta[c];
  }
}

VOCANTA_BODY void geluRange(float* x, size_t n) {
#pragma omp simd
  for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + fastErf(x[i] * 0.70710678118654752f));
}

VOCANTA_BODY void addBiasRows(float* y, int rows, int cols, int ldy, const float* bias) {
  for (int r = 0; r < rows; ++r) {
    float* row = y + static_cast<size_t>(r) * ldy;
    for (int c = 0; c < cols; ++c) row[c] += bias[c];
  }
}

VOCANTA_BODY void softmaxSerialBody(float* x, int rows, int cols, int ld) {
  for (int r = 0; r < rows; ++r) {
    float* row = x + static_cast<size_t>(r) * ld;
    float top = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : top)
    for (int c = 0; c < cols; ++c) top = row[c] > top ? row[c] : top;
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int c = 0; c < cols; ++c) {
      row[c] = fastExp(row[c] - top);
      sum += row[c];
    }
    const float inv = 1.0f / sum;
    for (int c = 0; c < cols; ++c) row[c] *= inv;
  }
}

// floatToBf16's rounding of one value (nearest even; NaN stays a quiet NaN), in integer
// arithmetic that vectorises.
VOCANTA_BODY uint16_t bf16Bits(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
  return static_cast<uint16_t>((bits & 0x7FFFFFFFu) > 0x7F800000u ? (bits >> 16) | 0x40u : rounded);
}

// Softmax with the normalisation left to the caller: the exponentials rounded to BF16 as they
// are made, 1/sum per row.
VOCANTA_BODY void softmaxBf16Body(const float* x, int rows, int cols, int ld, uint16_t* out,
                                  int ldo, float* inverseSums) {
  // The exponentials go through a buffer in the core's L1 cache a chunk at a time: loops of
  // one element type each vectorise at full width.
  constexpr int kChunk = 256;
  alignas(64) float e[kChunk];
  for (int r = 0; r < rows; ++r) {
    const float* row = x + static_cast<size_t>(r) * ld;
    uint16_t* to = out + static_cast<size_t>(r) * ldo;
    float top = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : top)
    for (int c = 0; c < cols; ++c) top = row[c] > top ? row[c] : top;
    float sum = 0.0f;
    for (int c0 = 0; c0 < cols; c0 += kChunk) {
      const int n = std::min(kChunk, cols - c0);
#pragma omp simd reduction(+ : sum)
      for (int c = 0; c < n; ++c) {
        e[c] = fastExp(row[c0 + c] - top);
        sum += e[c];
      }
#pragma omp simd
      for (int c = 0; c < n; ++c) to[c0 + c] = bf16Bits(e[c]);
    }
    inverseSums[r] = 1.0f / sum;
  }
}

VOCANTA_BODY void expRange(float* x, size_t n) {
#pragma omp simd
  for (size_t i = 0; i < n; ++i) x[i] = fastExp(x[i]);
}

VOCANTA_BODY float logSumExpBody(const float* x, size_t n) {
  float top = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : top)
  for (size_t i = 0; i < n; ++i) top = std::max(top, x[i]);
  if (std::isinf(top)) return top;
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (size_t i = 0; i < n; ++i) sum += x[i] == kNegInf ? 0.0f : fastExp(x[i] - top);
  return top + std::log(sum);
}

struct VectorKernels {
  void (*layerNorm)(const float* in, float* out, int rows, int cols, const float* gamma,
                    const float* beta);
  void (*gelu)(float* x, size_t n);
  void (*addBias)(float* y, int rows, int cols, int ldy, const float* bias);
  void (*softmax)(float* x, int rows, int cols, int ld);
  void (*softmaxBf16)(const float* x, int rows, int cols, int ld, uint16_t* out, int ldo,
                      float* inverseSums);
  void (*exp)(float* x, size_t n);
  float (*logSumExp)(const float* x, size_t n);
};

// One copy of every body for an instruction-set level.
#define VOCANTA_VECTOR_LEVEL(level, arch)                                                       \
  namespace level {                                                                             \
  __attribute__((target(arch))) void layerNorm(const float* in, float* out, int rows, int cols, \
                                               const float* gamma, const float* beta) {         \
    layerNormRows(in, out, rows, cols, gamma, beta);                                            \
  }                                                                                             \
  __attribute__((target(arch))) void gelu(float* x, size_t n) { geluRange(x, n); }              \
  __attribute__((target(arch))) void addBias(float* y, int rows, int cols, int ldy,             \
                                             const float* bias) {                               \
    addBiasRows(y, rows, cols, ldy, bias);                                                      \
  }                                                                                             \
  __attribute__((target(arch))) void softmax(float* x, int rows, int cols, int ld) {            \
    softmaxSerialBody(x, rows, cols, ld);                                                       \
  }                                                                                             \
  __attribute__((target(arch))) void softmaxBf16(const float* x, int rows, int cols, int ld,    \
                                                 uint16_t* out, int ldo, float* inverseSums) {  \
    softmaxBf16Body(x, rows, cols, ld, out, ldo, inverseSums);                                  \
  }                                                                                             \
  __attribute__((target(arch))) void exp(float* x, size_t n) { expRange(x, n); }                \
  __attribute__((target(arch))) float logSumExp(const float* x, size_t n) {                     \
    return logSumExpBody(x, n);                                                                 \
  }                                                                                             \
  constexpr VectorKernels kTable = {                                                            \
      layerNorm, gelu, addBias, softmax, softmaxBf16, exp, logSumExp};                          \
  }

VOCANTA_VECTOR_LEVEL(avx512, "arch=x86-64-v4")
VOCANTA_VECTOR_LEVEL(avx2, "arch=x86-64-v3")
VOCANTA_VECTOR_LEVEL(baseline, "arch=x86-64")

// expToBf16 where the CPU converts to BF16 itself (VCVTNEPS2BF16: nearest even, as
// floatToBf16, except that subnormal inputs become zero: exponentials below 1e-38 of the row's
// largest). The result is rounded to BF16's 8 significant bits, so the exponential is cheaper
// than fastExp's: exp(x - top) = 2^t with t = x log2 e - top log2 e (one FMA; the rounding of
// top log2 e scales the whole row alike, which the normalisation takes out), 2^t = 2^n * 2^g
// with n = round(t) by the 1.5 * 2^23 trick, g = t - n in [-1/2, 1/2], 2^g a degree-4
// polynomial (relative error under 3e-6, with the FMA's rounding under 1e-5: far below BF16's
// 2^-9), and 2^n added to its exponent bits as an integer. The columns go 32 at a time, in
// two vectors with a sum each; the row's tail is handled with masks.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16"))) inline __m512
exp2Bf16Avx512(__m512 t) {
  const __m512 magic = _mm512_set1_ps(12582912.0f);  // 1.5 * 2^23
  // Fitted for the least largest relative error on [-1/2, 1/2].
  const __m512 c0 = _mm512_set1_ps(0.9999992847442627f), c1 = _mm512_set1_ps(0.6931217908859253f),
               c2 = _mm512_set1_ps(0.240247443318367f), c3 = _mm512_set1_ps(0.05591785907745361f),
               c4 = _mm512_set1_ps(0.009570096619427204f);
  const __m512 shifted = _mm512_add_ps(t, magic);  // n in the low bits of the mantissa
  const __m512 g = _mm512_sub_ps(t, _mm512_sub_ps(shifted, magic));
  __m512 p = _mm512_fmadd_ps(c4, g, c3);
  p = _mm512_fmadd_ps(p, g, c2);
  p = _mm512_fmadd_ps(p, g, c1);
  p = _mm512_fmadd_ps(p, g, c0);
  return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(p),
                                              _mm512_slli_epi32(_mm512_castps_si512(shifted), 23)));
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16"))) void expToBf16Avx512Bf16(
    const float* x, int rows, int cols, int ld, uint16_t* out, int ldo, float* inverseSums) {
  const __m512 negInf = _mm512_set1_ps(kNegInf);
  const __m512 log2e = _mm512_set1_ps(1.44269504088896341f);
  // 2^-125.9 = e^-87.3: the smallest exponential kept normal (masked keys land there).
  const __m512 low = _mm512_set1_ps(-87.3f * 1.44269504088896341f);
  for (int r = 0; r < rows; ++r) {
    const float* row = x + static_cast<size_t>(r) * ld;
    uint16_t* to = out + static_cast<size_t>(r) * ldo;
    __m512 topA = negInf, topB = negInf;
    int c = 0;
    for (; c + 32 <= cols; c += 32) {
      topA = _mm512_max_ps(topA, _mm512_loadu_ps(row + c));
      topB = _mm512_max_ps(topB, _mm512_loadu_ps(row + c + 16));
    }
    for (; c < cols; c += 16) {
      const __mmask16 m = cols - c >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (cols - c)) - 1);
      topA = _mm512_max_ps(topA, _mm512_mask_loadu_ps(negInf, m, row + c));
    }
    const float top = _mm512_reduce_max_ps(_mm512_max_ps(topA, topB));
    // A row of masked keys only: every exponential is the smallest, as for x - top = -inf.
    const __m512 shift = _mm512_set1_ps(std::isinf(top) ? 0.0f : -top * 1.44269504088896341f);
    __m512 sumA = _mm512_setzero_ps(), sumB = _mm512_setzero_ps();
    c = 0;
    for (; c + 32 <= cols; c += 32) {
      const __m512 a = exp2Bf16Avx512(
          _mm512_max_ps(_mm512_fmadd_ps(_mm512_loadu_ps(row + c), log2e, shift), low));
      const __m512 b = exp2Bf16Avx512(
          _mm512_max_ps(_mm512_fmadd_ps(_mm512_loadu_ps(row + c + 16), log2e, shift), low));
      sumA = _mm512_add_ps(sumA, a);
      sumB = _mm512_add_ps(sumB, b);
      _mm512_storeu_si512(to + c, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(b, a)));
    }
    for (; c < cols; c += 16) {
      const __mmask16 m = cols - c >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (cols - c)) - 1);
      const __m512 e = exp2Bf16Avx512(
          _mm512_max_ps(_mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, row + c), log2e, shift), low));
      sumA = _mm512_mask_add_ps(sumA, m, sumA, e);
      _mm256_mask_storeu_epi16(to + c, m, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(e)));
    }
    inverseSums[r] = 1.0f / _mm512_reduce_add_ps(_mm512_add_ps(sumA, sumB));
  }
}

struct Chosen {
  const char* name;
  const VectorKernels* table;
};

Chosen choose() {
  if (backend::isa() >= Isa::kAvx512) return {"avx512", &avx512::kTable};
  if (cpuFeatures().avx2) return {"avx2", &avx2::kTable};
  return {"baseline", &baseline::kTable};
}

const Chosen& chosen() {
  static const Chosen c = choose();
  return c;
}

const VectorKernels& vk() { return *chosen().table; }

void addBiasSerial(float* y, int rows, int cols, int ldy, const float* bias) {
  vk().addBias(y, rows, cols, ldy, bias);
}

void softmaxSerial(float* x, int rows, int cols, int ld) { vk().softmax(x, rows, cols, ld); }

void layerNormSerial(const float* in, float* out, int rows, int cols, const float* gamma,
                     const float* beta) {
  vk().layerNorm(in, out, rows, cols, gamma, beta);
}

void geluSerial(float* x, size_t n) { vk().gelu(x, n); }

}  // namespace

const char* vectorLevel() { return chosen().name; }

void expInPlace(float* x, size_t n) { vk().exp(x, n); }

float logSumExp(const float* x, size_t n) { return vk().logSumExp(x, n); }

void layerNorm(const float* in, float* out, int rows, int cols, const float* gamma,
               const float* beta) {
  parallelFor(rows, 8, [&](int begin, int end) {
    layerNormSerial(in + static_cast<size_t>(begin) * cols, out + static_cast<size_t>(begin) * cols,
                    end - begin, cols, gamma, beta);
  });
}

void gelu(float* x, size_t n) {
  constexpr size_t kBlock = 4096;
  parallelFor(static_cast<int>((n + kBlock - 1) / kBlock), 16, [&](int begin, int end) {
    const size_t from = begin * kBlock, to = std::min(n, end * kBlock);
    geluSerial(x + from, to - from);
  });
}

void geluInline(float* x, size_t n) { geluSerial(x, n); }

void addBias(float* y, int rows, int cols, int ldy, const float* bias) {
  addBiasSerial(y, rows, cols, ldy, bias);
}

void softmaxInline(float* x, int rows, int cols, int ld) { softmaxSerial(x, rows, cols, ld); }

void expToBf16Inline(const float* x, int rows, int cols, int ld, uint16_t* out, int ldo,
                     float* inverseSums) {
  using Fn = void (*)(const float*, int, int, int, uint16_t*, int, float*);
  static const Fn chosen = backend::isa() >= Isa::kAvx512Bf16 && cpuFeatures().avx512Bf16
                               ? expToBf16Avx512Bf16
                               : vk().softmaxBf16;
  chosen(x, rows, cols, ld, out, ldo, inverseSums);
}

void softmaxRows(float* x, int rows, int cols, int ld) {
  parallelFor(rows, 4, [&](int begin, int end) {
    softmaxSerial(x + static_cast<size_t>(begin) * ld, end - begin, cols, ld);
  });
}

// Queries per block: a block's scores (kQueryBlock x keys) stay in the core's L2 cache between
// the two products and the softmax.
constexpr int kQueryBlock = 128;

size_t attentionScratch(int nq, int nk) {
  return static_cast<size_t>(ThreadPool::instance().size()) * std::min(nq, kQueryBlock) * nk;
}

void attention(const float* q, int ldq, int nq, const float* k, const float* v, int ldkv, int nk,
               int heads, int headDim, int causalOffset, float* out, int ldo, float* scratch) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  const int blockRows = std::min(nq, kQueryBlock);
  const int blocks = (nq + blockRows - 1) / blockRows;
  // (head, query block) pairs are independent; each thread takes every count-th pair.
  ThreadPool::instance().run([&](int index, int count) {
    float* scores = scratch + static_cast<size_t>(index) * blockRows * nk;
    for (int item = index; item < heads * blocks; item += count) {
      const int col = (item / blocks) * headDim;
      const int first = (item % blocks) * blockRows;
      const int rows = std::min(blockRows, nq - first);
      const float* qb = q + static_cast<size_t>(first) * ldq + col;
      float* ob = out + static_cast<size_t>(first) * ldo + col;
      if (rows == 1) {  // one decoding step: matrix-vector products
        blas::sgemv(false, nk, headDim, scale, k + col, ldkv, qb, 0.0f, scores);
      } else {
        blas::sgemm(false, true, rows, nk, headDim, scale, qb, ldq, k + col, ldkv, 0.0f, scores,
                    nk);
      }
      if (causalOffset >= 0) {
        for (int i = 0; i < rows; ++i) {
          const int visible = std::min(nk, causalOffset + first + i + 1);
          float* row = scores + static_cast<size_t>(i) * nk;
          std::fill(row + visible, row + nk, kNegInf);
        }
      }
      softmaxSerial(scores, rows, nk, nk);
      if (rows == 1) {
        blas::sgemv(true, nk, headDim, 1.0f, v + col, ldkv, scores, 0.0f, ob);
      } else {
        blas::sgemm(false, false, rows, headDim, nk, 1.0f, scores, nk, v + col, ldkv, 0.0f, ob,
                    ldo);
      }
    }
  });
}

void linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y,
            bool accumulate) {
  // Output features are split across threads: each streams its own share of the weights.
  parallelFor(out, 64, [&](int begin, int end) {
    const int n = end - begin;
    const float* wPart = w + static_cast<size_t>(begin) * in;
    if (rows == 1) {
      blas::sgemv(false, n, in, 1.0f, wPart, in, x, accumulate ? 1.0f : 0.0f, y + begin);
    } else {
      blas::sgemm(false, true, rows, n, in, 1.0f, x, in, wPart, in, accumulate ? 1.0f : 0.0f,
                  y + begin, out);
    }
    if (bias != nullptr) addBiasSerial(y + begin, rows, n, out, bias + begin);
  });
}

void im2col3(const float* in, int frames, int channels, bool channelMajor, int stride, float* out) {
  const int outFrames = (frames - 1) / stride + 1;
  for (int t = 0; t < outFrames; ++t) {
    float* row = out + static_cast<size_t>(t) * channels * 3;
    for (int tap = 0; tap < 3; ++tap) {
      const int src = stride * t + tap - 1;
      const bool inside = src >= 0 && src < frames;
      if (channelMajor) {
        for (int c = 0; c < channels; ++c) {
          row[c * 3 + tap] = inside ? in[static_cast<size_t>(c) * frames + src] : 0.0f;
        }
      } else {
        const float* from = in + static_cast<size_t>(src) * channels;
        for (int c = 0; c < channels; ++c) row[c * 3 + tap] = inside ? from[c] : 0.0f;
      }
    }
  }
}

}  // namespace vocanta::whisper::kernels
