#include "platform/whisper/packed_linear.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <unordered_map>

#include "platform/whisper/half.h"
#include "platform/whisper/onednn.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper {
namespace {

using dnnl::memory;
using Dims = memory::dims;

// Output features per share are multiples of this (oneDNN's widest N block).
constexpr int kShareGrain = 64;
// Rows the BF16 layout is chosen for; the blocked layout depends on N and K, not on M.
constexpr int kLayoutRows = 1024;

struct Primitive {
  int rows = 0;
  bool accumulate = false;
  bool gelu = false;
  bool bias = false;
  dnnl::matmul matmul;
};

struct Share {
  int begin = 0;
  int end = 0;
  memory weights;  // BF16: this share in oneDNN's blocked layout
  std::vector<Primitive> primitives;
};

memory::desc weightsPlain(int in, int n, memory::data_type type) {
  // W^T of a share: dims [in][n] over W's rows [n][in].
  return memory::desc(Dims{in, n}, type, Dims{1, in});
}

}  // namespace

struct PackedLinear::Impl {
  int in = 0;
  int out = 0;
  Precision precision = Precision::kF32;
  std::vector<uint16_t> half;  // FP32 path: [out][in] as half floats
  std::vector<float> full;     // FP32 path, values that are not all half floats
  std::vector<Share> shares;
  mutable std::mutex lock;  // guards the primitive lists and `implementation`
  mutable std::string implementation;

  const dnnl::matmul& primitive(Share& share, int rows, bool accumulate, bool gelu,
                                bool bias) const;
};

void floatToBf16(const float* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(in[i]);
    const uint32_t rounded = bits + 0x7FFFu + ((bits >> 16) & 1u);
    // NaN keeps a quiet NaN; everything else rounds to nearest even.
    out[i] = (bits & 0x7FFFFFFFu) > 0x7F800000u ? static_cast<uint16_t>((bits >> 16) | 0x40u)
                                                : static_cast<uint16_t>(rounded >> 16);
  }
}

const dnnl::matmul& PackedLinear::Impl::primitive(Share& share, int rows, bool accumulate,
                                                  bool gelu, bool hasBias) const {
  std::lock_guard guard(lock);
  for (const Primitive& p : share.primitives) {
    if (p.rows == rows && p.accumulate == accumulate && p.gelu == gelu && p.bias == hasBias) {
      return p.matmul;
    }
  }
  const int n = share.end - share.begin;
  const bool bf16 = precision == Precision::kBf16;
  const auto type = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
  const memory::desc src(Dims{rows, in}, type, Dims{in, 1});
  const memory::desc weights =
      bf16 ? share.weights.get_desc() : weightsPlain(in, n, memory::data_type::f32);
  const memory::desc bias(Dims{1, n}, memory::data_type::f32, Dims{n, 1});
  const memory::desc dst(Dims{rows, n}, memory::data_type::f32, Dims{out, 1});
  dnnl::post_ops ops;
  if (accumulate) ops.append_sum(1.0f);
  if (gelu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);
  const dnnl::matmul::primitive_desc pd(
      hasBias ? dnnl::matmul::desc(src, weights, bias, dst) : dnnl::matmul::desc(src, weights, dst),
      attr, onednn::engine());
  backend::noteMatmulImplementation(pd.impl_info_str());
  implementation = pd.impl_info_str();
  share.primitives.push_back(Primitive{rows, accumulate, gelu, hasBias, dnnl::matmul(pd)});
  return share.primitives.back().matmul;
}

PackedLinear::PackedLinear() = default;
PackedLinear::PackedLinear(PackedLinear&&) noexcept = default;
PackedLinear& PackedLinear::operator=(PackedLinear&&) noexcept = default;
PackedLinear::~PackedLinear() = default;

int PackedLinear::in() const { return impl_->in; }
int PackedLinear::out() const { return impl_->out; }
Precision PackedLinear::precision() const { return impl_->precision; }

std::string PackedLinear::implementation() const {
  std::lock_guard guard(impl_->lock);
  return impl_->implementation;
}

size_t PackedLinear::bytes() const {
  if (!impl_) return 0;
  size_t total = impl_->half.size() * 2 + impl_->full.size() * 4;
  for (const Share& s : impl_->shares) {
    if (s.weights) total += s.weights.get_desc().get_size();
  }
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
  const int threads = ThreadPool::instance().size();
  const int units = (out + kShareGrain - 1) / kShareGrain;
  for (int i = 0; i < threads; ++i) {
    const int begin = std::min(out, units * i / threads * kShareGrain);
    const int end = std::min(out, units * (i + 1) / threads * kShareGrain);
    if (begin < end) impl.shares.push_back(Share{begin, end, {}, {}});
  }
  if (precision == Precision::kBf16) {
    dnnl::stream stream(onednn::engine());
    for (Share& s : impl.shares) {
      const int n = s.end - s.begin;
      const memory::desc src(Dims{kLayoutRows, in}, memory::data_type::bf16, Dims{in, 1});
      const memory::desc any(Dims{in, n}, memory::data_type::bf16, memory::format_tag::any);
      const memory::desc dst(Dims{kLayoutRows, n}, memory::data_type::f32, Dims{out, 1});
      const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, any, dst), onednn::engine());
      s.weights = memory(pd.weights_desc(), onednn::engine());
      memory plain(weightsPlain(in, n, memory::data_type::f32), onednn::engine(),
                   const_cast<float*>(w) + static_cast<size_t>(s.begin) * in);
      dnnl::reorder(plain, s.weights).execute(stream, plain, s.weights);
    }
    stream.wait();
  } else {
    const size_t n = static_cast<size_t>(out) * in;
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

void PackedLinear::apply(const float* x, int rows, const float* bias, float* y, bool accumulate,
                         bool gelu) const {
  Impl& impl = *impl_;
  const int in = impl.in;
  const bool bf16 = impl.precision == Precision::kBf16;
  // BF16: the rows are rounded once, on all threads, and shared by every share's product.
  thread_local std::vector<uint16_t> rounded;
  if (bf16) {
    rounded.resize(static_cast<size_t>(rows) * in);
    uint16_t* to = rounded.data();
    parallelFor(rows, 16, [&](int begin, int end) {
      floatToBf16(x + static_cast<size_t>(begin) * in, to + static_cast<size_t>(begin) * in,
                  static_cast<size_t>(end - begin) * in);
    });
  }
  const void* source = bf16 ? static_cast<const void*>(rounded.data()) : x;
  ThreadPool::instance().run([&](int index, int count) {
    onednn::singleThreaded();
    for (size_t i = index; i < impl.shares.size(); i += count) {
      Share& share = impl.shares[i];
      const int n = share.end - share.begin;
      const dnnl::matmul& matmul = impl.primitive(share, rows, accumulate, gelu, bias != nullptr);
      const auto type = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
      memory src(memory::desc(Dims{rows, in}, type, Dims{in, 1}), onednn::engine(),
                 const_cast<void*>(source));
      memory dst(memory::desc(Dims{rows, n}, memory::data_type::f32, Dims{impl.out, 1}),
                 onednn::engine(), y + share.begin);
      memory weights;
      if (bf16) {
        weights = share.weights;
      } else {
        // Widen this share into the thread's scratch: W^T of rows begin..end.
        thread_local std::vector<float> wide;
        const size_t count = static_cast<size_t>(n) * in;
        const size_t from = static_cast<size_t>(share.begin) * in;
        if (!impl.half.empty()) {
          wide.resize(count);
          halfToFloat(impl.half.data() + from, wide.data(), count);
          weights =
              memory(weightsPlain(in, n, memory::data_type::f32), onednn::engine(), wide.data());
        } else {
          weights = memory(weightsPlain(in, n, memory::data_type::f32), onednn::engine(),
                           const_cast<float*>(impl.full.data() + from));
        }
      }
      std::unordered_map<int, memory> args = {
          {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}};
      if (bias != nullptr) {
        args[DNNL_ARG_BIAS] = memory(memory::desc(Dims{1, n}, memory::data_type::f32, Dims{n, 1}),
                                     onednn::engine(), const_cast<float*>(bias + share.begin));
      }
      matmul.execute(onednn::threadStream(), args);
    }
  });
}

}  // namespace vocanta::whisper
