#include "platform/whisper/int8_linear.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/whisper/backend.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper::kernels {
namespace {

constexpr int kB = kInt8BlockRows;
constexpr int kG = kInt8Group;
constexpr int kBlockBytes = kB * kG;  // one group of a block: 64 bytes

int paddedInputs(int in) { return (in + kG - 1) / kG * kG; }
size_t blockSize(int in) { return static_cast<size_t>(kB) * paddedInputs(in); }
int blocks(int out) { return (out + kB - 1) / kB; }

// How far ahead of the loads the weights are prefetched, in bytes.
constexpr int kPrefetchBytes = 1024;

// Integer sums of `rows` (1 .. 4) quantized rows of x (paddedInputs(in) bytes each) with weight
// blocks begin .. end: acc [r * ld + 16 * (b - begin) + k] for row k of block b.
using BlockKernel = void (*)(const uint8_t* x, int rows, int inP, const int8_t* w, int begin,
                             int end, int32_t* acc, int ld);

// Signed activations.
void scalarBlocks(const uint8_t* x, int rows, int inP, const int8_t* w, int begin, int end,
                  int32_t* acc, int ld) {
  for (int b = begin; b < end; ++b) {
    const int8_t* p = w + static_cast<size_t>(b) * kB * inP;
    for (int r = 0; r < rows; ++r) {
      const int8_t* xr = reinterpret_cast<const int8_t*>(x + static_cast<size_t>(r) * inP);
      for (int k = 0; k < kB; ++k) {
        int32_t sum = 0;
        for (int i = 0; i < inP; ++i) sum += xr[i] * p[(i / kG) * kBlockBytes + k * kG + i % kG];
        acc[static_cast<size_t>(r) * ld + (b - begin) * kB + k] = sum;
      }
    }
  }
}

// AVX512-VNNI: unsigned activations (q + 128). Four accumulators per row of x, so that a row
// waits on a dot product's latency only every fourth group.
template <int NR>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void vnni512Rows(const uint8_t* x, int inP,
                                                                        const int8_t* w, int begin,
                                                                        int end, int32_t* acc,
                                                                        int ld) {
  const int groups = inP / kG;
  for (int b = begin; b < end; ++b) {
    const int8_t* p = w + static_cast<size_t>(b) * kB * inP;
    __m512i a[NR][4];
    for (int r = 0; r < NR; ++r)
      for (int u = 0; u < 4; ++u) a[r][u] = _mm512_setzero_si512();
    int g = 0;
    for (; g + 4 <= groups; g += 4) {
      const int8_t* pg = p + static_cast<size_t>(g) * kBlockBytes;
      _mm_prefetch(reinterpret_cast<const char*>(pg) + kPrefetchBytes, _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(pg) + kPrefetchBytes + 64, _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(pg) + kPrefetchBytes + 128, _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(pg) + kPrefetchBytes + 192, _MM_HINT_NTA);
      __m512i wv[4];
      for (int u = 0; u < 4; ++u) wv[u] = _mm512_loadu_si512(pg + u * kBlockBytes);
      for (int r = 0; r < NR; ++r) {
        int32_t xs[4];
        std::memcpy(xs, x + static_cast<size_t>(r) * inP + g * kG, sizeof xs);
        for (int u = 0; u < 4; ++u)
          a[r][u] = _mm512_dpbusd_epi32(a[r][u], _mm512_set1_epi32(xs[u]), wv[u]);
      }
    }
    for (; g < groups; ++g) {
      const __m512i wv = _mm512_loadu_si512(p + static_cast<size_t>(g) * kBlockBytes);
      for (int r = 0; r < NR; ++r) {
        int32_t xs;
        std::memcpy(&xs, x + static_cast<size_t>(r) * inP + g * kG, sizeof xs);
        a[r][0] = _mm512_dpbusd_epi32(a[r][0], _mm512_set1_epi32(xs), wv);
      }
    }
    for (int r = 0; r < NR; ++r) {
      const __m512i s =
          _mm512_add_epi32(_mm512_add_epi32(a[r][0], a[r][1]), _mm512_add_epi32(a[r][2], a[r][3]));
      _mm512_storeu_si512(acc + static_cast<size_t>(r) * ld + (b - begin) * kB, s);
    }
  }
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void vnni512Blocks(const uint8_t* x,
                                                                          int rows, int inP,
                                                                          const int8_t* w,
                                                                          int begin, int end,
                                                                          int32_t* acc, int ld) {
  switch (rows) {
    case 1:
      return vnni512Rows<1>(x, inP, w, begin, end, acc, ld);
    case 2:
      return vnni512Rows<2>(x, inP, w, begin, end, acc, ld);
    case 3:
      return vnni512Rows<3>(x, inP, w, begin, end, acc, ld);
    default:
      return vnni512Rows<4>(x, inP, w, begin, end, acc, ld);
  }
}

// 256-bit kernels: a group's 64 bytes are two vectors, features 0..7 and 8..15; two
// accumulators per half and row (rows of x taken two at a time: sixteen registers in all).
// AVX-VNNI: unsigned activations (q + 128).
template <int NR>
__attribute__((target("avx2,avxvnni"))) void vnni256Rows(const uint8_t* x, int inP, const int8_t* w,
                                                         int begin, int end, int32_t* acc, int ld) {
  const int groups = inP / kG;
  for (int b = begin; b < end; ++b) {
    const int8_t* p = w + static_cast<size_t>(b) * kB * inP;
    __m256i a[NR][2][2];
    for (int r = 0; r < NR; ++r)
      for (int h = 0; h < 2; ++h) a[r][h][0] = a[r][h][1] = _mm256_setzero_si256();
    int g = 0;
    for (; g + 2 <= groups; g += 2) {
      const int8_t* pg = p + static_cast<size_t>(g) * kBlockBytes;
      _mm_prefetch(reinterpret_cast<const char*>(pg) + kPrefetchBytes, _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(pg) + kPrefetchBytes + 64, _MM_HINT_NTA);
      __m256i wv[2][2];
      for (int u = 0; u < 2; ++u)
        for (int h = 0; h < 2; ++h)
          wv[u][h] =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pg + u * kBlockBytes + 32 * h));
      for (int r = 0; r < NR; ++r) {
        int32_t xs[2];
        std::memcpy(xs, x + static_cast<size_t>(r) * inP + g * kG, sizeof xs);
        for (int u = 0; u < 2; ++u) {
          const __m256i xv = _mm256_set1_epi32(xs[u]);
          for (int h = 0; h < 2; ++h)
            a[r][h][u] = _mm256_dpbusd_avx_epi32(a[r][h][u], xv, wv[u][h]);
        }
      }
    }
    for (; g < groups; ++g) {
      const int8_t* pg = p + static_cast<size_t>(g) * kBlockBytes;
      for (int r = 0; r < NR; ++r) {
        int32_t xs;
        std::memcpy(&xs, x + static_cast<size_t>(r) * inP + g * kG, sizeof xs);
        const __m256i xv = _mm256_set1_epi32(xs);
        for (int h = 0; h < 2; ++h) {
          const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pg + 32 * h));
          a[r][h][0] = _mm256_dpbusd_avx_epi32(a[r][h][0], xv, wv);
        }
      }
    }
    for (int r = 0; r < NR; ++r) {
      int32_t* out = acc + static_cast<size_t>(r) * ld + (b - begin) * kB;
      for (int h = 0; h < 2; ++h) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * h),
                            _mm256_add_epi32(a[r][h][0], a[r][h][1]));
      }
    }
  }
}

// AVX2: signed activations. VPMADDUBSW multiplies unsigned by signed bytes and adds pairs with
// 16-bit saturation, so it gets |x| and the weights with x's sign (VPSIGNB): each pair is at most
// 2 * 127 * 127 = 32258 and never saturates. VPMADDWD by ones then adds the pairs into 32 bits.
template <int NR>
__attribute__((target("avx2"))) void avx2Rows(const uint8_t* x, int inP, const int8_t* w, int begin,
                                              int end, int32_t* acc, int ld) {
  const int groups = inP / kG;
  const __m256i ones = _mm256_set1_epi16(1);
  for (int b = begin; b < end; ++b) {
    const int8_t* p = w + static_cast<size_t>(b) * kB * inP;
    __m256i a[NR][2];
    for (int r = 0; r < NR; ++r) a[r][0] = a[r][1] = _mm256_setzero_si256();
    for (int g = 0; g < groups; ++g) {
      const int8_t* pg = p + static_cast<size_t>(g) * kBlockBytes;
      _mm_prefetch(reinterpret_cast<const char*>(pg) + kPrefetchBytes, _MM_HINT_NTA);
      const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pg));
      const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pg + 32));
      for (int r = 0; r < NR; ++r) {
        int32_t xs;
        std::memcpy(&xs, x + static_cast<size_t>(r) * inP + g * kG, sizeof xs);
        const __m256i xv = _mm256_set1_epi32(xs);
        const __m256i ax = _mm256_abs_epi8(xv);
        a[r][0] = _mm256_add_epi32(
            a[r][0], _mm256_madd_epi16(_mm256_maddubs_epi16(ax, _mm256_sign_epi8(w0, xv)), ones));
        a[r][1] = _mm256_add_epi32(
            a[r][1], _mm256_madd_epi16(_mm256_maddubs_epi16(ax, _mm256_sign_epi8(w1, xv)), ones));
      }
    }
    for (int r = 0; r < NR; ++r) {
      int32_t* out = acc + static_cast<size_t>(r) * ld + (b - begin) * kB;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a[r][0]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), a[r][1]);
    }
  }
}

template <BlockKernel One, BlockKernel Two>
void pairs(const uint8_t* x, int rows, int inP, const int8_t* w, int begin, int end, int32_t* acc,
           int ld) {
  for (int r0 = 0; r0 < rows; r0 += 2) {
    (rows - r0 == 1 ? One : Two)(x + static_cast<size_t>(r0) * inP, 1, inP, w, begin, end,
                                 acc + static_cast<size_t>(r0) * ld, ld);
  }
}

void vnni256One(const uint8_t* x, int, int inP, const int8_t* w, int begin, int end, int32_t* acc,
                int ld) {
  vnni256Rows<1>(x, inP, w, begin, end, acc, ld);
}
void vnni256Two(const uint8_t* x, int, int inP, const int8_t* w, int begin, int end, int32_t* acc,
                int ld) {
  vnni256Rows<2>(x, inP, w, begin, end, acc, ld);
}
void avx2One(const uint8_t* x, int, int inP, const int8_t* w, int begin, int end, int32_t* acc,
             int ld) {
  avx2Rows<1>(x, inP, w, begin, end, acc, ld);
}
void avx2Two(const uint8_t* x, int, int inP, const int8_t* w, int begin, int end, int32_t* acc,
             int ld) {
  avx2Rows<2>(x, inP, w, begin, end, acc, ld);
}

struct Choice {
  const char* name;
  BlockKernel kernel;
  bool offset;  // activations stored as q + 128
};

Choice choose() {
  // Under the engine's instruction-set cap (VOCANTA_WHISPER_ISA).
  const CpuFeatures& f = cpuFeatures();
  const Isa isa = backend::isa();
  if (isa >= Isa::kAvx512Bf16 && f.avx512Vnni) return {"avx512_vnni", vnni512Blocks, true};
  if (isa >= Isa::kAvx512 && f.avxVnni) return {"avx_vnni", pairs<vnni256One, vnni256Two>, true};
  if (f.avx2) return {"avx2", pairs<avx2One, avx2Two>, false};
  return {"scalar", scalarBlocks, false};
}

const Choice& choice() {
  static const Choice c = choose();
  return c;
}

constexpr int kRowBlock = 4;

// Output blocks begin .. end of one projection, on the calling thread; x holds the quantized
// rows (paddedInputs(in) bytes each) and their scales.
void projectBlocks(const uint8_t* xq, const float* xScale, int rows, const Int8Weights& w,
                   const float* bias, float* y, bool accumulate, bool gelu, int begin, int end) {
  const Choice& c = choice();
  const int inP = paddedInputs(w.in);
  constexpr int kChunk = 32;  // blocks
  constexpr int kWidth = kChunk * kB;
  int32_t partial[kRowBlock * kWidth];
  for (int b = begin; b < end; b += kChunk) {
    const int nb = std::min(kChunk, end - b);
    const int o = b * kB;
    const int n = std::min(nb * kB, w.out - o);
    for (int r0 = 0; r0 < rows; r0 += kRowBlock) {
      const int nr = std::min(kRowBlock, rows - r0);
      c.kernel(xq + static_cast<size_t>(r0) * inP, nr, inP, w.q.data(), b, b + nb, partial, kWidth);
      for (int r = 0; r < nr; ++r) {
        float* yr = y + static_cast<size_t>(r0 + r) * w.out + o;
        const int32_t* pr = partial + r * kWidth;
        const float a = xScale[r0 + r];
        const float* scale = w.scale.data() + o;
        const int32_t* sums = w.sums.data() + o;
        dequantizeRow(pr, n, c.offset ? 128 : 0, sums, a, scale,
                      bias != nullptr ? bias + o : nullptr, yr, accumulate);
        if (gelu) geluInline(yr, n);
      }
    }
  }
}

// Blocks per chunk: about eight chunks per thread (see the half-float products), at least 4.
int chunkGrain(int blockCount) {
  const int chunks = 8 * ThreadPool::instance().size();
  return std::max(4, (blockCount + chunks - 1) / chunks);
}

// The rows of x quantized once per call, on the calling thread.
struct Quantized {
  std::vector<uint8_t> q;
  std::vector<float> scale;
};

Quantized& quantizeRows(const float* x, int rows, int in) {
  thread_local Quantized t;
  const int inP = paddedInputs(in);
  t.q.assign(static_cast<size_t>(rows) * inP, choice().offset ? 128 : 0);
  t.scale.resize(rows);
  for (int r = 0; r < rows; ++r) {
    t.scale[r] = quantizeRow(x + static_cast<size_t>(r) * in, in,
                             t.q.data() + static_cast<size_t>(r) * inP, choice().offset);
  }
  return t;
}

}  // namespace

const char* int8Kernel() { return choice().name; }

float quantizeWeightRow(const float* row, int in, int8_t* q, int32_t* sum) {
  float top = 0;
  for (int i = 0; i < in; ++i) top = std::max(top, std::abs(row[i]));
  const float scale = top > 0 ? top / 127.0f : 1.0f;
  int32_t total = 0;
  for (int i = 0; i < in; ++i) {
    const int v = static_cast<int>(std::clamp(std::nearbyint(row[i] / scale), -127.0f, 127.0f));
    q[i] = static_cast<int8_t>(v);
    total += v;
  }
  *sum = total;
  return scale;
}

Int8Weights quantizeInt8(const float* w, int out, int in) {
  Int8Weights result;
  result.in = in;
  result.out = out;
  result.q.assign(static_cast<size_t>(blocks(out)) * blockSize(in), 0);
  result.scale.resize(out);
  result.sums.resize(out);
  std::vector<int8_t> row(in);
  for (int o = 0; o < out; ++o) {
    result.scale[o] =
        quantizeWeightRow(w + static_cast<size_t>(o) * in, in, row.data(), &result.sums[o]);
    int8_t* block = result.q.data() + static_cast<size_t>(o / kB) * blockSize(in) + (o % kB) * kG;
    for (int i = 0; i < in; ++i) block[(i / kG) * kBlockBytes + i % kG] = row[i];
  }
  return result;
}

void int8Row(const Int8Weights& w, int row, float* dst) {
  const int8_t* block =
      w.q.data() + static_cast<size_t>(row / kB) * blockSize(w.in) + (row % kB) * kG;
  const float scale = w.scale[row];
  for (int i = 0; i < w.in; ++i) dst[i] = block[(i / kG) * kBlockBytes + i % kG] * scale;
}

namespace {

float quantizeRowScalar(const float* x, int n, uint8_t* q, bool offset) {
  float top = 0;
  for (int i = 0; i < n; ++i) top = std::max(top, std::abs(x[i]));
  const float scale = top > 0 ? top / 127.0f : 1.0f;
  const float inverse = 1.0f / scale;
  const int shift = offset ? 128 : 0;
  for (int i = 0; i < n; ++i) {
    const int v = static_cast<int>(std::clamp(std::nearbyint(x[i] * inverse), -127.0f, 127.0f));
    q[i] = static_cast<uint8_t>(v + shift);
  }
  return scale;
}

// The same rule in vector arithmetic: the maximum is exact in any order, the conversion rounds
// to nearest even as nearbyint does, and adding 128 to a byte's two's complement is flipping
// its top bit.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) float quantizeRowAvx512(
    const float* x, int n, uint8_t* q, bool offset) {
  const __m512 absMask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  __m512 top16 = _mm512_setzero_ps();
  int i = 0;
  for (; i + 16 <= n; i += 16)
    top16 = _mm512_max_ps(top16, _mm512_and_ps(_mm512_loadu_ps(x + i), absMask));
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    top16 = _mm512_max_ps(top16, _mm512_and_ps(_mm512_maskz_loadu_ps(tail, x + i), absMask));
  }
  float lanes[16];
  _mm512_storeu_ps(lanes, top16);
  float top = 0;
  for (float v : lanes) top = std::max(top, v);
  const float scale = top > 0 ? top / 127.0f : 1.0f;
  const __m512 inverse = _mm512_set1_ps(1.0f / scale);
  const __m512i low = _mm512_set1_epi32(-127), high = _mm512_set1_epi32(127);
  const __m128i flip = _mm_set1_epi8(offset ? static_cast<char>(0x80) : 0);
  for (i = 0; i < n; i += 16) {
    const __mmask16 m =
        n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512i v = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), inverse));
    const __m512i clamped = _mm512_min_epi32(_mm512_max_epi32(v, low), high);
    const __m128i bytes = _mm_xor_si128(_mm512_cvtepi32_epi8(clamped), flip);
    _mm_mask_storeu_epi8(q + i, m, bytes);
  }
  return scale;
}

__attribute__((target("avx2"))) float quantizeRowAvx2(const float* x, int n, uint8_t* q,
                                                      bool offset) {
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 top8 = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8)
    top8 = _mm256_max_ps(top8, _mm256_and_ps(_mm256_loadu_ps(x + i), absMask));
  float lanes[8];
  _mm256_storeu_ps(lanes, top8);
  float top = 0;
  for (float v : lanes) top = std::max(top, v);
  for (; i < n; ++i) top = std::max(top, std::abs(x[i]));
  const float scale = top > 0 ? top / 127.0f : 1.0f;
  const float inv = 1.0f / scale;
  const __m256 inverse = _mm256_set1_ps(inv);
  const __m256i low = _mm256_set1_epi32(-127), high = _mm256_set1_epi32(127);
  const __m256i flip = _mm256_set1_epi8(offset ? static_cast<char>(0x80) : 0);
  // 32 values at a time: four vectors of 32-bit integers packed (with signed saturation, which
  // the clamp makes exact) into one of bytes; the packs interleave 128-bit lanes, which the
  // permutation puts back in order.
  i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i v[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * k), inverse));
      v[k] = _mm256_min_epi32(_mm256_max_epi32(r, low), high);
    }
    const __m256i words01 = _mm256_packs_epi32(v[0], v[1]);
    const __m256i words23 = _mm256_packs_epi32(v[2], v[3]);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(words01, words23),
                                                      _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), _mm256_xor_si256(bytes, flip));
  }
  const int shift = offset ? 128 : 0;
  for (; i < n; ++i) {
    const int v = static_cast<int>(std::clamp(std::nearbyint(x[i] * inv), -127.0f, 127.0f));
    q[i] = static_cast<uint8_t>(v + shift);
  }
  return scale;
}

// The scaling back of 32-bit sums (see dequantizeRow), one copy per instruction-set level.
inline __attribute__((always_inline)) void dequantizeBody(const int32_t* sums, int n, int32_t shift,
                                                          const int32_t* wsum, float rowScale,
                                                          const float* scale, const float* bias,
                                                          float* y, bool accumulate) {
  if (bias == nullptr) {
    if (accumulate) {
#pragma omp simd
      for (int o = 0; o < n; ++o) {
        y[o] += static_cast<float>(sums[o] - shift * wsum[o]) * (rowScale * scale[o]);
      }
    } else {
#pragma omp simd
      for (int o = 0; o < n; ++o) {
        y[o] = static_cast<float>(sums[o] - shift * wsum[o]) * (rowScale * scale[o]);
      }
    }
  } else if (accumulate) {
#pragma omp simd
    for (int o = 0; o < n; ++o) {
      y[o] += static_cast<float>(sums[o] - shift * wsum[o]) * (rowScale * scale[o]) + bias[o];
    }
  } else {
#pragma omp simd
    for (int o = 0; o < n; ++o) {
      y[o] = static_cast<float>(sums[o] - shift * wsum[o]) * (rowScale * scale[o]) + bias[o];
    }
  }
}

__attribute__((target("arch=x86-64-v4"))) void dequantizeAvx512(const int32_t* sums, int n,
                                                                int32_t shift, const int32_t* wsum,
                                                                float rowScale, const float* scale,
                                                                const float* bias, float* y,
                                                                bool accumulate) {
  dequantizeBody(sums, n, shift, wsum, rowScale, scale, bias, y, accumulate);
}
__attribute__((target("arch=x86-64-v3"))) void dequantizeAvx2(const int32_t* sums, int n,
                                                              int32_t shift, const int32_t* wsum,
                                                              float rowScale, const float* scale,
                                                              const float* bias, float* y,
                                                              bool accumulate) {
  dequantizeBody(sums, n, shift, wsum, rowScale, scale, bias, y, accumulate);
}
void dequantizeBaseline(const int32_t* sums, int n, int32_t shift, const int32_t* wsum,
                        float rowScale, const float* scale, const float* bias, float* y,
                        bool accumulate) {
  dequantizeBody(sums, n, shift, wsum, rowScale, scale, bias, y, accumulate);
}

using DequantizeFn = void (*)(const int32_t*, int, int32_t, const int32_t*, float, const float*,
                              const float*, float*, bool);

DequantizeFn chooseDequantize() {
  if (backend::isa() >= Isa::kAvx512) return dequantizeAvx512;
  if (cpuFeatures().avx2) return dequantizeAvx2;
  return dequantizeBaseline;
}

using QuantizeRowFn = float (*)(const float*, int, uint8_t*, bool);

QuantizeRowFn chooseQuantizeRow() {
  // Under the engine's instruction-set cap (VOCANTA_WHISPER_ISA).
  if (backend::isa() >= Isa::kAvx512) return quantizeRowAvx512;
  if (cpuFeatures().avx2) return quantizeRowAvx2;
  return quantizeRowScalar;
}

}  // namespace

void dequantizeRow(const int32_t* sums, int n, int32_t shift, const int32_t* wsum, float rowScale,
                   const float* scale, const float* bias, float* y, bool accumulate) {
  static const DequantizeFn dequantize = chooseDequantize();
  dequantize(sums, n, shift, wsum, rowScale, scale, bias, y, accumulate);
}

float quantizeRow(const float* x, int n, uint8_t* q, bool offset) {
  static const QuantizeRowFn quantize = chooseQuantizeRow();
  return quantize(x, n, q, offset);
}

void linearInt8(const float* x, int rows, const Int8Weights& w, const float* bias, float* y,
                bool accumulate, bool gelu) {
  const Quantized& xq = quantizeRows(x, rows, w.in);
  const int count = blocks(w.out);
  parallelChunks(count, chunkGrain(count), [&](int begin, int end) {
    projectBlocks(xq.q.data(), xq.scale.data(), rows, w, bias, y, accumulate, gelu, begin, end);
  });
}

void linearInt8Many(const float* x, int rows, std::span<const Int8Projection> jobs) {
  if (jobs.empty()) return;
  const Quantized& xq = quantizeRows(x, rows, jobs[0].w->in);
  int total = 0;
  for (const Int8Projection& j : jobs) total += blocks(j.w->out);
  parallelChunks(total, chunkGrain(total), [&](int begin, int end) {
    int first = 0;
    for (const Int8Projection& j : jobs) {
      const int count = blocks(j.w->out);
      const int from = std::max(begin, first) - first;
      const int to = std::min(end, first + count) - first;
      if (from < to) {
        projectBlocks(xq.q.data(), xq.scale.data(), rows, *j.w, j.bias, j.y, false, false, from,
                      to);
      }
      first += count;
    }
  });
}

}  // namespace vocanta::whisper::kernels
