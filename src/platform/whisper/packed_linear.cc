#include "platform/whisper/packed_linear.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <oneapi/dnnl/dnnl.hpp>
#include <unordered_map>

#include "base/mutex.h"
#include "platform/whisper/half.h"
#include "platform/whisper/int8_linear.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/onednn.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper {
namespace {

using dnnl::memory;
using Dims = memory::dims;

// Rows per thread are multiples of this.
constexpr int kRowGrain = 8;
// Rows the BF16 layout is chosen for; the blocked layout depends on N and K, not on M.
constexpr int kLayoutRows = 1024;

struct Primitive {
  int rows = 0;
  bool accumulate = false;
  bool gelu = false;
  bool bias = false;
  bool bf16Out = false;
  dnnl::matmul matmul;
  memory::desc scratchpad;
};

// Whether oneDNN's integer kernels under the cap have VNNI (or AMX-INT8) dot products. Without
// them they multiply with VPMADDUBSW, whose 16-bit pair sums saturate on full-range operands,
// so 8-bit weights are then widened to floats for each product instead.
bool integerKernels() {
  const Isa isa = backend::isa();
  return (isa >= Isa::kAvx512Bf16 && cpuFeatures().avx512Vnni) ||
         (isa == Isa::kAmx && cpuFeatures().amxInt8);
}

memory::desc weightsPlain(int in, int out, memory::data_type type) {
  // W^T: dims [in][out] over W's rows [out][in].
  return memory::desc(Dims{in, out}, type, Dims{1, in});
}

// Runs body(begin, end) on every engine thread for a block of rows of its own (whole
// kRowGrain units, none on threads left without rows), with oneDNN single-threaded there.
template <typename Body>
void forEachThreadsRows(int rows, Body&& body) {
  const int units = (rows + kRowGrain - 1) / kRowGrain;
  ThreadPool::instance().run([&](int index, int count) {
    const int begin = std::min(rows, units * index / count * kRowGrain);
    const int end = std::min(rows, units * (index + 1) / count * kRowGrain);
    if (begin >= end) return;
    onednn::singleThreaded();
    body(begin, end);
  });
}

}  // namespace

// Rows of an 8-bit product per oneDNN call: its 32-bit results (rows x out) stay in the
// caches for the scaling pass that follows.
constexpr int kInt8Rows = 64;

struct PackedLinear::Impl {
  int in = 0;
  int out = 0;
  Precision precision = Precision::kF32;
  memory blocked;             // BF16 and 8-bit paths: W^T in oneDNN's blocked layout
  std::vector<float> scale;   // 8-bit path: per output feature (kernels::quantizeInt8's)
  std::vector<int32_t> sums;  // 8-bit path: per output feature, sum of its 8-bit weights
  // 8-bit path where oneDNN's integer kernels lack VNNI: [out][in], widened to floats per call.
  std::vector<int8_t> q8;
  std::vector<uint16_t> half;  // FP32 path: [out][in] as half floats
  std::vector<float> full;     // FP32 path, values that are not all half floats
  // The products made so far, one per shape and fusion, made on first use by any thread.
  mutable Mutex lock;
  mutable std::vector<Primitive> primitives GUARDED_BY(lock);
  mutable std::string implementation GUARDED_BY(lock);

  // A handle (copied under the lock: the list may grow meanwhile).
  Primitive primitive(int rows, bool accumulate, bool gelu, bool bias, bool bf16Out = false) const
      EXCLUDES(lock);
};

namespace {

void bf16Scalar(const float* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(in[i]);
    const uint32_t rounded = bits + 0x7FFFu + ((bits >> 16) & 1u);
    // NaN keeps a quiet NaN; everything else rounds to nearest even.
    out[i] = (bits & 0x7FFFFFFFu) > 0x7F800000u ? static_cast<uint16_t>((bits >> 16) | 0x40u)
                                                : static_cast<uint16_t>(rounded >> 16);
  }
}

// The same rounding in integer vector arithmetic, sixteen (eight) values at a time. (AVX512-BF16's
// own conversion is not used: it flushes subnormal inputs to zero.)
__attribute__((target("avx512f"))) void bf16Avx512(const float* in, uint16_t* out, size_t n) {
  const __m512i one = _mm512_set1_epi32(1), bias = _mm512_set1_epi32(0x7FFF);
  const __m512i absMask = _mm512_set1_epi32(0x7FFFFFFF), inf = _mm512_set1_epi32(0x7F800000);
  const __m512i quiet = _mm512_set1_epi32(0x40);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i bits = _mm512_castps_si512(_mm512_loadu_ps(in + i));
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(bits, 16), one);
    const __m512i rounded =
        _mm512_srli_epi32(_mm512_add_epi32(bits, _mm512_add_epi32(bias, lsb)), 16);
    const __mmask16 nan = _mm512_cmpgt_epi32_mask(_mm512_and_si512(bits, absMask), inf);
    const __m512i nanBits = _mm512_or_si512(_mm512_srli_epi32(bits, 16), quiet);
    const __m512i result = _mm512_mask_blend_epi32(nan, rounded, nanBits);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(result));
  }
  bf16Scalar(in + i, out + i, n - i);
}

__attribute__((target("avx2"))) void bf16Avx2(const float* in, uint16_t* out, size_t n) {
  const __m256i one = _mm256_set1_epi32(1), bias = _mm256_set1_epi32(0x7FFF);
  const __m256i absMask = _mm256_set1_epi32(0x7FFFFFFF), inf = _mm256_set1_epi32(0x7F800000);
  const __m256i quiet = _mm256_set1_epi32(0x40);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i bits = _mm256_castps_si256(_mm256_loadu_ps(in + i + 8 * h));
      const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 16), one);
      const __m256i rounded =
          _mm256_srli_epi32(_mm256_add_epi32(bits, _mm256_add_epi32(bias, lsb)), 16);
      const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(bits, absMask), inf);
      const __m256i nanBits = _mm256_or_si256(_mm256_srli_epi32(bits, 16), quiet);
      half[h] = _mm256_blendv_epi8(rounded, nanBits, nan);
    }
    // Values are below 2^16, so the unsigned saturating pack keeps them; it interleaves the
    // 128-bit lanes, which the permutation puts back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(half[0], half[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  bf16Scalar(in + i, out + i, n - i);
}

using Bf16Fn = void (*)(const float*, uint16_t*, size_t);

Bf16Fn chooseBf16() {
  // Under the engine's instruction-set cap (VOCANTA_WHISPER_ISA).
  if (backend::isa() >= Isa::kAvx512) return bf16Avx512;
  if (cpuFeatures().avx2) return bf16Avx2;
  return bf16Scalar;
}

}  // namespace

void floatToBf16(const float* in, uint16_t* out, size_t n) {
  static const Bf16Fn convert = chooseBf16();
  convert(in, out, n);
}

Primitive PackedLinear::Impl::primitive(int rows, bool accumulate, bool gelu, bool hasBias,
                                        bool bf16Out) const {
  MutexLock guard(lock);
  for (const Primitive& p : primitives) {
    if (p.rows == rows && p.accumulate == accumulate && p.gelu == gelu && p.bias == hasBias &&
        p.bf16Out == bf16Out) {
      return p;
    }
  }
  if (precision == Precision::kInt8 && q8.empty()) {
    // Unsigned activations (q + 128) by signed weights into 32-bit sums; scaling, bias, the
    // sum and GELU follow in our own pass (the activations' scale is per row, which oneDNN's
    // output scales cannot express).
    const memory::desc src(Dims{rows, in}, memory::data_type::u8, Dims{in, 1});
    const memory::desc dst(Dims{rows, out}, memory::data_type::s32, Dims{out, 1});
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, blocked.get_desc(), dst),
                                          onednn::userScratchpad(), onednn::engine());
    backend::noteMatmulImplementation(pd.impl_info_str());
    implementation = pd.impl_info_str();
    primitives.push_back(
        Primitive{rows, accumulate, gelu, hasBias, false, dnnl::matmul(pd), pd.scratchpad_desc()});
    return primitives.back();
  }
  const bool bf16 = precision == Precision::kBf16;
  const auto type = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
  // Dense source (FP32, or 8-bit weights widened where there is no VNNI) and destination rows:
  // oneDNN's blocked (brgemm) kernels take only those.
  const memory::desc src(Dims{rows, in}, type, Dims{in, 1});
  const memory::desc weights =
      bf16 ? blocked.get_desc() : weightsPlain(in, out, memory::data_type::f32);
  const memory::desc bias(Dims{1, out}, memory::data_type::f32, Dims{out, 1});
  const memory::desc dst(Dims{rows, out},
                         bf16Out ? memory::data_type::bf16 : memory::data_type::f32, Dims{out, 1});
  dnnl::post_ops ops;
  if (accumulate) ops.append_sum(1.0f);
  if (gelu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
  dnnl::primitive_attr attr = onednn::userScratchpad();
  attr.set_post_ops(ops);
  const dnnl::matmul::primitive_desc pd(
      hasBias ? dnnl::matmul::desc(src, weights, bias, dst) : dnnl::matmul::desc(src, weights, dst),
      attr, onednn::engine());
  backend::noteMatmulImplementation(pd.impl_info_str());
  implementation = pd.impl_info_str();
  primitives.push_back(
      Primitive{rows, accumulate, gelu, hasBias, bf16Out, dnnl::matmul(pd), pd.scratchpad_desc()});
  return primitives.back();
}

PackedLinear::PackedLinear() = default;
PackedLinear::PackedLinear(PackedLinear&&) noexcept = default;
PackedLinear& PackedLinear::operator=(PackedLinear&&) noexcept = default;
PackedLinear::~PackedLinear() = default;

int PackedLinear::in() const { return impl_->in; }
int PackedLinear::out() const { return impl_->out; }
Precision PackedLinear::precision() const { return impl_->precision; }

std::string PackedLinear::implementation() const {
  MutexLock guard(impl_->lock);
  return impl_->implementation;
}

size_t PackedLinear::bytes() const {
  if (!impl_) return 0;
  size_t total = impl_->half.size() * 2 + impl_->full.size() * 4;
  if (impl_->blocked) total += impl_->blocked.get_desc().get_size();
  total += impl_->scale.size() * 4 + impl_->sums.size() * 4 + impl_->q8.size();
  return total;
}

PackedLinear PackedLinear::pack(const float* w, int out, int in, Precision precision) {
  backend::initialize();
  PackedLinear result;
  result.impl_ = std::make_unique<Impl>();
  Impl& impl = *result.impl_;
  impl.in = in;
  impl.out = out;
  impl.precision = precision;
  const size_t n = static_cast<size_t>(out) * in;
  if (precision == Precision::kInt8) {
    // The plain 8-bit copy lives only until it is reordered into oneDNN's layout.
    std::vector<int8_t> q(n);
    impl.scale.resize(out);
    impl.sums.resize(out);
    for (int o = 0; o < out; ++o) {
      impl.scale[o] =
          kernels::quantizeWeightRow(w + static_cast<size_t>(o) * in, in,
                                     q.data() + static_cast<size_t>(o) * in, &impl.sums[o]);
    }
    if (!integerKernels()) {
      impl.q8 = std::move(q);
      return result;
    }
    const memory::desc src(Dims{kInt8Rows, in}, memory::data_type::u8, Dims{in, 1});
    const memory::desc any(Dims{in, out}, memory::data_type::s8, memory::format_tag::any);
    const memory::desc dst(Dims{kInt8Rows, out}, memory::data_type::s32, Dims{out, 1});
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, any, dst), onednn::engine());
    impl.blocked = memory(pd.weights_desc(), onednn::engine());
    memory plain(weightsPlain(in, out, memory::data_type::s8), onednn::engine(), q.data());
    dnnl::stream stream(onednn::engine());
    dnnl::reorder(plain, impl.blocked).execute(stream, plain, impl.blocked);
    stream.wait();
  } else if (precision == Precision::kBf16) {
    const memory::desc src(Dims{kLayoutRows, in}, memory::data_type::bf16, Dims{in, 1});
    const memory::desc any(Dims{in, out}, memory::data_type::bf16, memory::format_tag::any);
    const memory::desc dst(Dims{kLayoutRows, out}, memory::data_type::f32, Dims{out, 1});
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, any, dst), onednn::engine());
    impl.blocked = memory(pd.weights_desc(), onednn::engine());
    memory plain(weightsPlain(in, out, memory::data_type::f32), onednn::engine(),
                 const_cast<float*>(w));
    dnnl::stream stream(onednn::engine());
    dnnl::reorder(plain, impl.blocked).execute(stream, plain, impl.blocked);
    stream.wait();
  } else {
    std::vector<uint16_t> half(n);
    floatToHalf(w, half.data(), n);
    bool exact = true;
    for (size_t i = 0; i < n && exact; ++i) exact = halfToFloat(half[i]) == w[i];
    if (exact) {
      impl.half = std::move(half);
    } else {
      impl.full.assign(w, w + n);
    }
  }
  return result;
}

bool PackedLinear::takesQuantized() const {
  return impl_->precision == Precision::kInt8 && impl_->q8.empty();
}

void PackedLinear::apply(const float* x, int rows, const float* bias, float* y, bool accumulate,
                         bool gelu) const {
  if (takesQuantized()) {
    runInt8(x, nullptr, nullptr, rows, bias, y, accumulate, gelu, nullptr, nullptr);
    return;
  }
  run(x, nullptr, rows, bias, y, nullptr, accumulate, gelu);
}

void PackedLinear::applyBf16(const uint16_t* x, int rows, const float* bias, float* y,
                             bool accumulate, bool gelu) const {
  run(nullptr, x, rows, bias, y, nullptr, accumulate, gelu);
}

void PackedLinear::applyBf16ToBf16(const uint16_t* x, int rows, const float* bias, uint16_t* y,
                                   bool gelu) const {
  run(nullptr, x, rows, bias, nullptr, y, false, gelu);
}

void PackedLinear::applyQuantized(const uint8_t* xq, const float* xScale, int rows,
                                  const float* bias, float* y, bool accumulate, bool gelu) const {
  runInt8(nullptr, xq, xScale, rows, bias, y, accumulate, gelu, nullptr, nullptr);
}

void PackedLinear::applyQuantizedToQuantized(const uint8_t* xq, const float* xScale, int rows,
                                             const float* bias, bool gelu, uint8_t* yq,
                                             float* yScale) const {
  runInt8(nullptr, xq, xScale, rows, bias, nullptr, false, gelu, yq, yScale);
}

void PackedLinear::run(const float* x, const uint16_t* prepared, int rows, const float* bias,
                       float* y, uint16_t* yBf16, bool accumulate, bool gelu) const {
  Impl& impl = *impl_;
  const int in = impl.in, out = impl.out;
  const bool bf16 = impl.precision == Precision::kBf16;
  // FP32 with half-float storage: the weights are widened once per call, on all threads, into
  // a buffer of the calling thread shared by every thread's rows.
  thread_local std::vector<float> wide;
  const float* weights32 = impl.full.data();
  if (!bf16 && !impl.half.empty()) {
    const size_t count = static_cast<size_t>(out) * in;
    wide.resize(count);
    constexpr int kBlock = 1 << 16;
    float* to = wide.data();
    parallelFor(static_cast<int>((count + kBlock - 1) / kBlock), 1, [&](int begin, int end) {
      const size_t from = static_cast<size_t>(begin) * kBlock;
      halfToFloat(impl.half.data() + from, to + from,
                  std::min(count, size_t{1} * end * kBlock) - from);
    });
    weights32 = wide.data();
  } else if (!impl.q8.empty()) {
    wide.resize(static_cast<size_t>(out) * in);
    float* to = wide.data();
    parallelFor(out, 16, [&](int begin, int end) {
      for (int o = begin; o < end; ++o) {
        const int8_t* from = impl.q8.data() + static_cast<size_t>(o) * in;
        const float scale = impl.scale[o];
        float* row = to + static_cast<size_t>(o) * in;
        for (int i = 0; i < in; ++i) row[i] = from[i] * scale;
      }
    });
    weights32 = wide.data();
  }
  thread_local std::vector<uint16_t> rounded;
  if (bf16 && prepared == nullptr) rounded.resize(static_cast<size_t>(rows) * in);
  uint16_t* roundedRows = rounded.data();
  // Each thread multiplies its own block of rows by the whole (shared) weight matrix.
  forEachThreadsRows(rows, [&](int begin, int end) {
    const int n = end - begin;
    const void* source = x + static_cast<size_t>(begin) * in;
    if (prepared != nullptr) {
      source = prepared + static_cast<size_t>(begin) * in;
    } else if (bf16) {
      uint16_t* to = roundedRows + static_cast<size_t>(begin) * in;
      floatToBf16(x + static_cast<size_t>(begin) * in, to, static_cast<size_t>(n) * in);
      source = to;
    }
    const bool bf16Out = yBf16 != nullptr;
    const Primitive primitive = impl.primitive(n, accumulate, gelu, bias != nullptr, bf16Out);
    const auto type = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
    const dnnl::engine& engine = onednn::engine();
    void* destination = bf16Out ? static_cast<void*>(yBf16 + static_cast<size_t>(begin) * out)
                                : static_cast<void*>(y + static_cast<size_t>(begin) * out);
    std::unordered_map<int, memory> args = {
        {DNNL_ARG_SRC,
         memory(memory::desc(Dims{n, in}, type, Dims{in, 1}), engine, const_cast<void*>(source))},
        {DNNL_ARG_DST,
         memory(
             memory::desc(Dims{n, out}, bf16Out ? memory::data_type::bf16 : memory::data_type::f32,
                          Dims{out, 1}),
             engine, destination)}};
    args[DNNL_ARG_WEIGHTS] = bf16 ? impl.blocked
                                  : memory(weightsPlain(in, out, memory::data_type::f32), engine,
                                           const_cast<float*>(weights32));
    if (bias != nullptr) {
      args[DNNL_ARG_BIAS] = memory(memory::desc(Dims{1, out}, memory::data_type::f32, Dims{out, 1}),
                                   engine, const_cast<float*>(bias));
    }
    args[DNNL_ARG_SCRATCHPAD] = onednn::threadScratchpad(primitive.scratchpad);
    primitive.matmul.execute(onednn::threadStream(), args);
  });
}

void PackedLinear::runInt8(const float* x, const uint8_t* xq, const float* xScale, int rows,
                           const float* bias, float* y, bool accumulate, bool gelu, uint8_t* yq,
                           float* yScale) const {
  const Impl& impl = *impl_;
  const int in = impl.in, out = impl.out;
  forEachThreadsRows(rows, [&](int begin, int end) {
    thread_local std::vector<uint8_t> quantized;
    thread_local std::vector<float> rowScale, row;
    thread_local std::vector<int32_t> sums;
    if (x != nullptr) {
      quantized.resize(static_cast<size_t>(kInt8Rows) * in);
      rowScale.resize(kInt8Rows);
    }
    if (yq != nullptr) row.resize(out);
    sums.resize(static_cast<size_t>(kInt8Rows) * out);
    const dnnl::engine& engine = onednn::engine();
    for (int r0 = begin; r0 < end; r0 += kInt8Rows) {
      const int n = std::min(kInt8Rows, end - r0);
      const uint8_t* source;
      const float* scales;
      if (x != nullptr) {
        for (int r = 0; r < n; ++r) {
          rowScale[r] = kernels::quantizeRow(x + static_cast<size_t>(r0 + r) * in, in,
                                             quantized.data() + static_cast<size_t>(r) * in, true);
        }
        source = quantized.data();
        scales = rowScale.data();
      } else {
        source = xq + static_cast<size_t>(r0) * in;
        scales = xScale + r0;
      }
      const Primitive primitive = impl.primitive(n, false, false, false);
      std::unordered_map<int, memory> args = {
          {DNNL_ARG_SRC, memory(memory::desc(Dims{n, in}, memory::data_type::u8, Dims{in, 1}),
                                engine, const_cast<uint8_t*>(source))},
          {DNNL_ARG_WEIGHTS, impl.blocked},
          {DNNL_ARG_DST, memory(memory::desc(Dims{n, out}, memory::data_type::s32, Dims{out, 1}),
                                engine, sums.data())},
          {DNNL_ARG_SCRATCHPAD, onednn::threadScratchpad(primitive.scratchpad)}};
      primitive.matmul.execute(onednn::threadStream(), args);
      // y = (sum - 128 * rowsum(W)) * rowScale * scale + bias (+ y), then GELU; quantized again
      // from the core's cache when the next product reads it so.
      for (int r = 0; r < n; ++r) {
        const int32_t* s = sums.data() + static_cast<size_t>(r) * out;
        float* yr = yq != nullptr ? row.data() : y + static_cast<size_t>(r0 + r) * out;
        kernels::dequantizeRow(s, out, 128, impl.sums.data(), scales[r], impl.scale.data(), bias,
                               yr, accumulate);
        if (gelu) kernels::geluInline(yr, out);
        if (yq != nullptr) {
          yScale[r0 + r] =
              kernels::quantizeRow(yr, out, yq + static_cast<size_t>(r0 + r) * out, true);
        }
      }
    }
  });
}

}  // namespace vocanta::whisper
