#include "platform/whisper/encoder_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <oneapi/dnnl/dnnl.hpp>
#include <unordered_map>
#include <vector>

#include "platform/whisper/kernels.h"
#include "platform/whisper/onednn.h"
#include "platform/whisper/packed_linear.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper {
namespace {

using dnnl::memory;
using Dims = memory::dims;

// Queries per block: the block's scores (kBlock x positions floats, 750 KB at 1500 positions)
// and their rounded copy stay close to the core between the two products and the softmax. At
// 1500 positions 128 rows measured 20 % faster than 64 (fewer, larger products; the key block
// is read for twice the rows) and no slower than 256.
constexpr int kBlock = 128;

struct BlockPrimitives {
  int rows = 0;
  dnnl::matmul scores;  // [rows][headDim] x [headDim][positions]
  dnnl::matmul mix;     // [rows][positions] x [positions][headDim]
  memory::desc scoresScratchpad, mixScratchpad;
};

// The layout oneDNN's BF16 kernels take the keys and values in here: two dimensions [a][b] in
// blocks of 32 a by 64 b, each block [a / 2][b][a % 2], so that one 32-bit word holds two
// neighbouring a of one b. Any other layout goes through oneDNN's reorder.
bool pairedBlocks(const memory::desc& desc) {
  const dnnl_memory_desc_t& d = desc.data;
  if (d.ndims != 2 || d.data_type != dnnl_bf16 || d.format_kind != dnnl_blocked) return false;
  const dnnl_blocking_desc_t& b = d.format_desc.blocking;
  return b.inner_nblks == 3 && b.inner_blks[0] == 16 && b.inner_idxs[0] == 0 &&
         b.inner_blks[1] == 64 && b.inner_idxs[1] == 1 && b.inner_blks[2] == 2 &&
         b.inner_idxs[2] == 0;
}

// The word of element pair (a, a + 1) at b, a even, in a paired-blocks layout.
size_t pairedWord(const dnnl_memory_desc_t& d, int a, int b) {
  const dnnl_dims_t& strides = d.format_desc.blocking.strides;
  return static_cast<size_t>((a / 32) * strides[0] + (b / 64) * strides[1]) / 2 +
         (a % 32) / 2 * 64 + b % 64;
}

// The packing runs only where the attention runs in BF16, which needs AVX512-BF16; the CPU's
// conversion rounds to nearest even as oneDNN's reorder does (subnormals, below 1e-38, become
// zero).
#define VOCANTA_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16")))

// Sixteen pairs (low[i], high[i]) rounded to BF16, as 32-bit words.
VOCANTA_AVX512_BF16 inline __m512i pairWords(__m512 low, __m512 high) {
  const __m512i l = _mm512_cvtepu16_epi32(reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(low)));
  const __m512i h = _mm512_cvtepu16_epi32(reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(high)));
  return _mm512_or_si512(l, _mm512_slli_epi32(h, 16));
}

// Positions [begin, end) (begin a multiple of 16) of one head's keys (64 columns of rows of ld
// floats), transposed to [64][positions] and rounded to BF16, into paired blocks: sixteen
// positions at a time, gathered down the rows. Padding positions get zeros.
VOCANTA_AVX512_BF16 void packKeys(const float* k, int ld, int begin, int end,
                                  const dnnl_memory_desc_t& d, uint32_t* to) {
  const __m512i rows =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(ld));
  for (int first = begin; first < end; first += 16) {
    const int count = std::min(16, end - first);
    const __mmask16 m = count == 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1);
    const float* from = k + static_cast<size_t>(first) * ld;
    for (int c = 0; c < 64; c += 2) {
      const __m512 low = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, rows, from + c, 4);
      const __m512 high = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, rows, from + c + 1, 4);
      _mm512_storeu_si512(to + pairedWord(d, c, first), pairWords(low, high));
    }
  }
}

// Positions [begin, end) (begin even) of one head's values ([positions][64], rows of ld floats),
// rounded to BF16, into paired blocks: pairs of positions, an odd last one paired with zero.
VOCANTA_AVX512_BF16 void packValues(const float* v, int ld, int begin, int end,
                                    const dnnl_memory_desc_t& d, uint32_t* to) {
  for (int p = begin; p < end; p += 2) {
    const float* even = v + static_cast<size_t>(p) * ld;
    const bool odd = p + 1 < end;
    uint32_t* words = to + pairedWord(d, p, 0);
    for (int c = 0; c < 64; c += 16) {
      const __m512 high = odd ? _mm512_loadu_ps(even + ld + c) : _mm512_setzero_ps();
      _mm512_storeu_si512(words + c, pairWords(_mm512_loadu_ps(even + c), high));
    }
  }
}

}  // namespace

struct EncoderAttention::Impl {
  Precision precision;
  int n, heads, hd;
  memory::data_type type;
  size_t elementSize;
  std::vector<char> q;  // [head][position][headDim], FP32 or BF16
  // Keys and values of every head in the layout oneDNN's kernels read (kPacked: the keys
  // transposed, [headDim][positions]), laid out once from the float rows (by packKeys and
  // packValues, or by the reorders from kRows, vRows: one head's columns of them) rather than
  // by every block's product.
  memory::desc kRows, vRows, kBlocked, vBlocked;
  dnnl::reorder kReorder, vReorder;
  bool ownPacking = false;  // the BF16 paired-blocks layout: packKeys and packValues
  std::vector<char> kPacked, vPacked;
  std::vector<BlockPrimitives> blocks;
  // Per engine thread: scores [kBlock][n], rounded probabilities, one block's output.
  std::vector<std::vector<float>> scores, outputs;
  std::vector<std::vector<uint16_t>> probabilities;
  // Per engine thread and block size: the products' arguments, made once; each block points
  // the query, key and value memories at its own data.
  struct Arguments {
    std::unordered_map<int, memory> scores, mix;
  };
  std::vector<std::vector<Arguments>> arguments;
};

EncoderAttention::EncoderAttention(Precision precision, int positions, int heads, int headDim)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.precision = precision;
  m.n = positions;
  m.heads = heads;
  m.hd = headDim;
  const bool bf16 = precision == Precision::kBf16;
  m.type = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
  m.elementSize = bf16 ? 2 : 4;
  const size_t all = static_cast<size_t>(positions) * heads * headDim * m.elementSize;
  m.q.resize(all);
  const dnnl::engine& engine = onednn::engine();
  const int d = heads * headDim;
  m.kRows = memory::desc(Dims{headDim, positions}, memory::data_type::f32, Dims{1, d});
  m.vRows = memory::desc(Dims{positions, headDim}, memory::data_type::f32, Dims{d, 1});
  for (int rows : {std::min(kBlock, positions), positions % kBlock}) {
    if (rows == 0 || (!m.blocks.empty() && m.blocks[0].rows == rows)) continue;
    const memory::desc q(Dims{rows, headDim}, m.type, Dims{headDim, 1});
    const memory::desc s(Dims{rows, positions}, memory::data_type::f32, Dims{positions, 1});
    const memory::desc p(Dims{rows, positions}, m.type, Dims{positions, 1});
    const memory::desc o(Dims{rows, headDim}, memory::data_type::f32, Dims{headDim, 1});
    // The first block size chooses the layouts of the keys and values; the other takes them.
    const bool first = m.blocks.empty();
    const memory::desc kT =
        first ? memory::desc(Dims{headDim, positions}, m.type, memory::format_tag::any)
              : m.kBlocked;
    const memory::desc v =
        first ? memory::desc(Dims{positions, headDim}, m.type, memory::format_tag::any)
              : m.vBlocked;
    const dnnl::matmul::primitive_desc scores(dnnl::matmul::desc(q, kT, s),
                                              onednn::userScratchpad(), engine);
    const dnnl::matmul::primitive_desc mix(dnnl::matmul::desc(p, v, o), onednn::userScratchpad(),
                                           engine);
    if (first) {
      m.kBlocked = scores.weights_desc();
      m.vBlocked = mix.weights_desc();
    }
    m.blocks.push_back(BlockPrimitives{rows, dnnl::matmul(scores), dnnl::matmul(mix),
                                       scores.scratchpad_desc(), mix.scratchpad_desc()});
  }
  m.kReorder = dnnl::reorder(dnnl::reorder::primitive_desc(engine, m.kRows, engine, m.kBlocked));
  m.vReorder = dnnl::reorder(dnnl::reorder::primitive_desc(engine, m.vRows, engine, m.vBlocked));
  m.ownPacking = bf16 && headDim == 64 && cpuFeatures().avx512Bf16 && pairedBlocks(m.kBlocked) &&
                 pairedBlocks(m.vBlocked);
  m.kPacked.resize(m.kBlocked.get_size() * heads);
  m.vPacked.resize(m.vBlocked.get_size() * heads);
  const int threads = ThreadPool::instance().size();
  m.scores.assign(threads, std::vector<float>(static_cast<size_t>(kBlock) * positions));
  m.outputs.assign(threads, std::vector<float>(static_cast<size_t>(kBlock) * headDim));
  if (bf16) {
    m.probabilities.assign(threads, std::vector<uint16_t>(static_cast<size_t>(kBlock) * positions));
  }
  m.arguments.resize(threads);
  for (int index = 0; index < threads; ++index) {
    void* probabilities = bf16 ? static_cast<void*>(m.probabilities[index].data())
                               : static_cast<void*>(m.scores[index].data());
    for (const BlockPrimitives& p : m.blocks) {
      const int rows = p.rows;
      Impl::Arguments a;
      a.scores = {
          {DNNL_ARG_SRC,
           memory(memory::desc(Dims{rows, headDim}, m.type, Dims{headDim, 1}), engine, m.q.data())},
          {DNNL_ARG_WEIGHTS, memory(m.kBlocked, engine, m.kPacked.data())},
          {DNNL_ARG_DST,
           memory(memory::desc(Dims{rows, positions}, memory::data_type::f32, Dims{positions, 1}),
                  engine, m.scores[index].data())}};
      a.mix = {
          {DNNL_ARG_SRC, memory(memory::desc(Dims{rows, positions}, m.type, Dims{positions, 1}),
                                engine, probabilities)},
          {DNNL_ARG_WEIGHTS, memory(m.vBlocked, engine, m.vPacked.data())},
          {DNNL_ARG_DST,
           memory(memory::desc(Dims{rows, headDim}, memory::data_type::f32, Dims{headDim, 1}),
                  engine, m.outputs[index].data())}};
      m.arguments[index].push_back(std::move(a));
    }
  }
}

EncoderAttention::~EncoderAttention() = default;

bool EncoderAttention::packsOwnLayout() const { return impl_->ownPacking; }

void EncoderAttention::run(const float* q, const float* k, const float* v, float* out) {
  Impl& m = *impl_;
  const int n = m.n, heads = m.heads, hd = m.hd, d = heads * hd;
  const bool bf16 = m.precision == Precision::kBf16;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // The queries one block per head, scaled by 1/sqrt(headDim) (and rounded to BF16), a row at
  // a time.
  parallelFor(n, 16, [&](int begin, int end) {
    thread_local std::vector<float> scaled;
    thread_local std::vector<uint16_t> rounded;
    scaled.resize(d);
    rounded.resize(d);
    for (int i = begin; i < end; ++i) {
      const float* row = q + static_cast<size_t>(i) * d;
      for (int c = 0; c < d; ++c) scaled[c] = row[c] * scale;
      if (bf16) floatToBf16(scaled.data(), rounded.data(), d);
      for (int h = 0; h < heads; ++h) {
        char* to = m.q.data() + (static_cast<size_t>(h) * n + i) * hd * m.elementSize;
        const void* from = bf16 ? static_cast<const void*>(rounded.data() + h * hd)
                                : static_cast<const void*>(scaled.data() + h * hd);
        std::memcpy(to, from, hd * m.elementSize);
      }
    }
  });
  // The keys and values of each head straight from their rows into the kernels' layout (and
  // to BF16), in one pass.
  const int blocks = (n + kBlock - 1) / kBlock;
  const dnnl::engine& engine = onednn::engine();
  const size_t kSize = m.kBlocked.get_size(), vSize = m.vBlocked.get_size();
  if (m.ownPacking) {
    // 64 positions of every head at a time, so that the rows are read once, in order (a head
    // at a time would read 256-byte pieces 5 KB apart).
    ThreadPool::instance().runIndices((n + 63) / 64, [&](int block, int) {
      const int begin = block * 64, end = std::min(n, begin + 64);
      for (int h = 0; h < heads; ++h) {
        packKeys(k + h * hd, d, begin, end, m.kBlocked.data,
                 reinterpret_cast<uint32_t*>(m.kPacked.data() + h * kSize));
        packValues(v + h * hd, d, begin, end, m.vBlocked.data,
                   reinterpret_cast<uint32_t*>(m.vPacked.data() + h * vSize));
      }
    });
  } else {
    ThreadPool::instance().runIndices(heads, [&](int h, int) {
      onednn::singleThreaded();
      memory kRows(m.kRows, engine, const_cast<float*>(k) + h * hd);
      memory vRows(m.vRows, engine, const_cast<float*>(v) + h * hd);
      memory kTo(m.kBlocked, engine, m.kPacked.data() + h * kSize);
      memory vTo(m.vBlocked, engine, m.vPacked.data() + h * vSize);
      m.kReorder.execute(onednn::threadStream(), kRows, kTo);
      m.vReorder.execute(onednn::threadStream(), vRows, vTo);
    });
  }
  ThreadPool::instance().run([&](int index, int count) {
    onednn::singleThreaded();
    float* scores = m.scores[index].data();
    float* output = m.outputs[index].data();
    void* probabilities = bf16 ? static_cast<void*>(m.probabilities[index].data()) : scores;
    for (int item = index; item < heads * blocks; item += count) {
      const int h = item / blocks;
      const int first = (item % blocks) * kBlock;
      const int rows = std::min(kBlock, n - first);
      const int kind = m.blocks[0].rows == rows ? 0 : 1;
      const BlockPrimitives& p = m.blocks[kind];
      Impl::Arguments& a = m.arguments[index][kind];
      const size_t head = static_cast<size_t>(h) * n * hd * m.elementSize;
      a.scores[DNNL_ARG_SRC].set_data_handle(m.q.data() + head +
                                             static_cast<size_t>(first) * hd * m.elementSize);
      a.scores[DNNL_ARG_WEIGHTS].set_data_handle(m.kPacked.data() + h * kSize);
      a.scores[DNNL_ARG_SCRATCHPAD] = onednn::threadScratchpad(p.scoresScratchpad);
      p.scores.execute(onednn::threadStream(), a.scores);
      // BF16: the exponentials are rounded as they are made, the rows normalised after the
      // product (on headDim values instead of positions).
      float inverseSums[kBlock];
      if (bf16) {
        kernels::expToBf16Inline(scores, rows, n, n, static_cast<uint16_t*>(probabilities), n,
                                 inverseSums);
      } else {
        kernels::softmaxInline(scores, rows, n, n);
      }
      a.mix[DNNL_ARG_WEIGHTS].set_data_handle(m.vPacked.data() + h * vSize);
      a.mix[DNNL_ARG_SCRATCHPAD] = onednn::threadScratchpad(p.mixScratchpad);
      p.mix.execute(onednn::threadStream(), a.mix);
      for (int r = 0; r < rows; ++r) {
        float* to = out + static_cast<size_t>(first + r) * d + h * hd;
        const float* from = output + static_cast<size_t>(r) * hd;
        if (bf16) {
          const float inverse = inverseSums[r];
          for (int c = 0; c < hd; ++c) to[c] = from[c] * inverse;
        } else {
          std::memcpy(to, from, hd * sizeof(float));
        }
      }
    }
  });
}

}  // namespace vocanta::whisper
