#include "platform/whisper/kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "platform/whisper/blas.h"
#include "platform/whisper/cache_attention.h"
#include "platform/whisper/encoder_attention.h"
#include "platform/whisper/half.h"
#include "platform/whisper/half_linear.h"
#include "platform/whisper/packed_linear.h"
#include "platform/whisper/pool.h"
#include "platform/whisper/testing/random_values.h"

namespace vocanta::whisper {
namespace {

using test_support::randomVector;

void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LT(worst, tol);
}

class KernelsTest : public ::testing::Test {
 protected:
  void SetUp() override { blas::initialize(2); }
};

TEST_F(KernelsTest, LayerNormMatchesNaive) {
  const int rows = 3, cols = 1280;
  const auto x = randomVector(rows * cols, 1, 3.0f);
  const auto g = randomVector(cols, 2);
  const auto b = randomVector(cols, 3);
  std::vector<float> out(x.size());
  kernels::layerNorm(x.data(), out.data(), rows, cols, g.data(), b.data());
  std::vector<double> want(x.size());
  for (int r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (int c = 0; c < cols; ++c) mean += x[r * cols + c];
    mean /= cols;
    for (int c = 0; c < cols; ++c) var += (x[r * cols + c] - mean) * (x[r * cols + c] - mean);
    var /= cols;
    for (int c = 0; c < cols; ++c) {
      want[r * cols + c] = (x[r * cols + c] - mean) / std::sqrt(var + 1e-5) * g[c] + b[c];
    }
  }
  expectNear(out, want, 1e-5);
}

TEST_F(KernelsTest, GeluAndExpMatchTheLibrary) {
  std::vector<float> x;
  for (float v = -12.0f; v <= 12.0f; v += 0.01f) x.push_back(v);
  std::vector<float> g = x;
  kernels::gelu(g.data(), g.size());
  std::vector<double> want(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    want[i] = 0.5 * x[i] * (1 + std::erf(x[i] / std::sqrt(2.0)));
  expectNear(g, want, 2e-6);

  std::vector<float> e;
  for (float v = -80.0f; v <= 80.0f; v += 0.37f) e.push_back(v);
  std::vector<float> got = e;
  kernels::expInPlace(got.data(), got.size());
  for (size_t i = 0; i < e.size(); ++i) {
    const double ref = std::exp(static_cast<double>(e[i]));
    ASSERT_NEAR(got[i] / ref, 1.0, 4e-7) << e[i];
  }
}

// The softmax of the BF16 attention (exponentials rounded to BF16 as they are made, the
// normalisation left to the caller) against double arithmetic, under the cap (the vector copy
// of each level, or the CPU's own BF16 conversion): each probability within BF16's rounding
// (2^-8 of the value) plus the exponential's error, rows longer than a chunk, tails of every
// length, a masked (-infinity) key, scores far below the row's largest, and the ld/ldo strides.
TEST_F(KernelsTest, ExpToBf16MatchesDoubleSoftmax) {
  for (int cols : {1, 15, 16, 17, 255, 256, 257, 1500}) {
    SCOPED_TRACE(testing::Message() << cols << " columns");
    const int rows = 3, ld = cols + 5, ldo = cols + 3;
    std::vector<float> x = randomVector(size_t(rows) * ld, cols, 8.0f);
    x[0] = -std::numeric_limits<float>::infinity();
    if (cols > 2) x[size_t(ld) + 1] = -200.0f;
    const std::vector<float> before = x;
    std::vector<uint16_t> out(size_t(rows) * ldo, 0xABCD);
    float inverse[rows];
    kernels::expToBf16Inline(x.data(), rows, cols, ld, out.data(), ldo, inverse);
    EXPECT_EQ(x, before) << "the scores are only read";
    for (int r = 0; r < rows; ++r) {
      const float* row = x.data() + size_t(r) * ld;
      double top = -INFINITY, sum = 0;
      for (int c = 0; c < cols; ++c) top = std::max(top, double(row[c]));
      for (int c = 0; c < cols; ++c) sum += std::exp(row[c] - top);
      if (std::isinf(top)) continue;  // a row of one masked key
      // The exponentials' error (under 1e-5 relative on the AVX512-BF16 path, which makes them
      // only as exact as their BF16 rounding needs) is all the normaliser may carry.
      ASSERT_NEAR(inverse[r] * sum, 1.0, 1e-5) << "row " << r;
      for (int c = 0; c < cols; ++c) {
        const double want = std::exp(row[c] - top);
        const double got = bfloat16ToFloat(out[size_t(r) * ldo + c]);
        ASSERT_LE(std::abs(got - want), want * 0.0040 + 1e-37) << "row " << r << " col " << c;
      }
      for (int c = cols; c < ldo; ++c) ASSERT_EQ(out[size_t(r) * ldo + c], 0xABCD);
    }
  }
}

TEST_F(KernelsTest, SoftmaxAndLogSumExp) {
  std::vector<float> x = {1.0f,    2.0f,    3.0f, -std::numeric_limits<float>::infinity(),
                          1000.0f, 1000.0f, 0.0f, -1000.0f};
  kernels::softmaxRows(x.data(), 2, 4, 4);
  const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  expectNear(x, {std::exp(1.0) / z, std::exp(2.0) / z, std::exp(3.0) / z, 0.0, 0.5, 0.5, 0.0, 0.0},
             1e-6);
  const float v[3] = {1000.0f, 1000.0f, 1000.0f};
  EXPECT_NEAR(kernels::logSumExp(v, 3), 1000.0 + std::log(3.0), 1e-3);
}

// Naive attention in double: per head, softmax(scale q k^T + mask) v.
std::vector<double> naiveAttention(const std::vector<float>& q, const std::vector<float>& k,
                                   const std::vector<float>& v, int nq, int nk, int heads, int hd,
                                   int causal) {
  const int d = heads * hd;
  std::vector<double> out(nq * d);
  for (int h = 0; h < heads; ++h) {
    for (int i = 0; i < nq; ++i) {
      std::vector<double> s(nk);
      double top = -1e300;
      for (int j = 0; j < nk; ++j) {
        double dot = 0;
        for (int c = 0; c < hd; ++c) dot += q[i * d + h * hd + c] * k[j * d + h * hd + c];
        s[j] = (causal >= 0 && j > causal + i) ? -1e300 : dot / std::sqrt(double(hd));
        top = std::max(top, s[j]);
      }
      double sum = 0;
      for (double& x : s) sum += (x = x <= -1e299 ? 0 : std::exp(x - top));
      for (int c = 0; c < hd; ++c) {
        double acc = 0;
        for (int j = 0; j < nk; ++j) acc += s[j] / sum * v[j * d + h * hd + c];
        out[i * d + h * hd + c] = acc;
      }
    }
  }
  return out;
}

TEST_F(KernelsTest, AttentionMatchesNaiveWithAndWithoutMask) {
  struct Case {
    int nq, nk, heads, hd, causal;
  } cases[] = {{7, 7, 2, 8, 0},     {1, 9, 3, 4, 8},      {3, 10, 2, 16, 7},   {5, 33, 4, 8, -1},
               {300, 300, 3, 8, 0}, {200, 260, 2, 8, 60}, {1, 1500, 2, 64, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.nq << "x" << c.nk << " heads " << c.heads << " causal " << c.causal);
    const int d = c.heads * c.hd;
    const auto q = randomVector(c.nq * d, 11, 2.0f);
    const auto k = randomVector(c.nk * d, 12, 2.0f);
    const auto v = randomVector(c.nk * d, 13);
    std::vector<float> out(c.nq * d), scratch(kernels::attentionScratch(c.nq, c.nk));
    kernels::attention(q.data(), d, c.nq, k.data(), v.data(), d, c.nk, c.heads, c.hd, c.causal,
                       out.data(), d, scratch.data());
    expectNear(out, naiveAttention(q, k, v, c.nq, c.nk, c.heads, c.hd, c.causal), 2e-5);
  }
}

// The encoder's attention through oneDNN, in FP32 and (where the CPU has AVX512-BF16) in BF16,
// at Whisper's 1500 positions and at an odd count, against double arithmetic on the inputs as
// each path rounds them. In BF16 the scaled queries, the keys and the values are rounded to
// BF16 (the scale, 1/8, is exact), so what is left is each probability's rounding (2^-9 of it,
// plus the exponential's 1e-5) over values of at most 1: under 4e-3. A key or value put in the
// wrong place by the layout code would be off by the size of a value.
TEST_F(KernelsTest, EncoderAttentionMatchesNaive) {
  const int heads = 2, hd = 64, d = heads * hd;
  for (const Precision precision : {Precision::kF32, Precision::kBf16}) {
    if (precision == Precision::kBf16 && backend::isa() < Isa::kAvx512Bf16) continue;
    const bool bf16 = precision == Precision::kBf16;
    for (const int n : {1500, 99}) {
      SCOPED_TRACE(testing::Message() << precisionName(precision) << ", " << n << " positions");
      std::vector<float> q = randomVector(size_t(n) * d, 21, 2.0f);
      std::vector<float> k = randomVector(size_t(n) * d, 22, 2.0f);
      std::vector<float> v = randomVector(size_t(n) * d, 23);
      EncoderAttention attention(precision, n, heads, hd);
      if (bf16 && n == 1500) {
        EXPECT_TRUE(attention.packsOwnLayout());
      }
      std::vector<float> out(size_t(n) * d, NAN);
      attention.run(q.data(), k.data(), v.data(), out.data());
      if (bf16) {
        auto round = [](std::vector<float>& x, float scale) {
          std::vector<uint16_t> b(x.size());
          for (float& value : x) value *= scale;
          floatToBf16(x.data(), b.data(), x.size());
          for (size_t i = 0; i < x.size(); ++i) x[i] = bfloat16ToFloat(b[i]) / scale;
        };
        round(q, 0.125f);
        round(k, 1.0f);
        round(v, 1.0f);
      }
      expectNear(out, naiveAttention(q, k, v, n, n, heads, hd, -1), bf16 ? 4e-3 : 2e-5);
    }
  }
}

// The decoder's cached attention: half-float caches, one block per head, fused pass.
TEST_F(KernelsTest, CachedAttentionMatchesNaive) {
  struct Case {
    int nq, nk, heads, hd, causal, capacity;
  } cases[] = {{1, 1, 2, 64, 0, 8},
               {1, 1500, 3, 64, -1, 1500},
               {4, 9, 2, 64, 5, 448},
               {3, 10, 2, 16, 7, 12},
               {1, 33, 4, 8, 32, 40},
               {2, 5, 2, 12, 3, 6},
               // 31, 32 and 33 visible keys: whole blocks of sixteen keys and odd rows left over.
               {3, 33, 2, 32, 30, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nq << "x" << c.nk << " heads " << c.heads << " dim "
                                    << c.hd << " causal " << c.causal);
    const int d = c.heads * c.hd;
    const auto q = randomVector(c.nq * d, 11, 2.0f);
    auto k = randomVector(c.nk * d, 12, 2.0f);
    auto v = randomVector(c.nk * d, 13);
    const size_t stride = static_cast<size_t>(c.capacity) * c.hd;
    // Stored in two pieces, as a prefill and a step would.
    const int split = c.nk / 2;
    auto run = [&](auto& keys, auto& values) {
      keys.resize(stride * c.heads);
      values.resize(stride * c.heads);
      kernels::storeHeads(k.data(), split, c.heads, c.hd, keys.data(), stride, 0);
      kernels::storeHeads(k.data() + split * d, c.nk - split, c.heads, c.hd, keys.data(), stride,
                          split);
      kernels::storeHeads(v.data(), c.nk, c.heads, c.hd, values.data(), stride, 0);
      std::vector<float> out(c.nq * d);
      kernels::attendCached(q.data(), d, c.nq, keys.data(), values.data(), stride, c.nk, c.heads,
                            c.hd, c.causal, out.data(), d);
      return out;
    };
    // Single-precision caches against the exact inputs.
    std::vector<float> fullKeys, fullValues;
    expectNear(run(fullKeys, fullValues),
               naiveAttention(q, k, v, c.nq, c.nk, c.heads, c.hd, c.causal), 2e-5);
    // Half-float caches against the inputs rounded as they are stored.
    std::vector<uint16_t> keys, values;
    const auto out = run(keys, values);
    for (float& x : k) x = halfToFloat(floatToHalf(x));
    for (float& x : v) x = halfToFloat(floatToHalf(x));
    expectNear(out, naiveAttention(q, k, v, c.nq, c.nk, c.heads, c.hd, c.causal), 2e-5);
  }
}

TEST_F(KernelsTest, ConvolutionAsColumnsMatchesNaive) {
  // Kernel 3, padding 1, strides 1 and 2, channel-major and frame-major input.
  const int inCh = 5, outCh = 4, frames = 11;
  const auto w = randomVector(outCh * inCh * 3, 21);  // [out][in][tap]
  const auto bias = randomVector(outCh, 22);
  const auto x = randomVector(inCh * frames, 23);  // [in][frame]
  for (int stride : {1, 2}) {
    for (bool channelMajor : {true, false}) {
      SCOPED_TRACE(testing::Message() << "stride " << stride << " channelMajor " << channelMajor);
      std::vector<float> input = x;
      if (!channelMajor) {
        for (int c = 0; c < inCh; ++c) {
          for (int t = 0; t < frames; ++t) input[t * inCh + c] = x[c * frames + t];
        }
      }
      const int outFrames = (frames - 1) / stride + 1;
      std::vector<float> columns(outFrames * inCh * 3), out(outFrames * outCh);
      kernels::im2col3(input.data(), frames, inCh, channelMajor, stride, columns.data());
      kernels::linear(columns.data(), outFrames, inCh * 3, w.data(), bias.data(), outCh,
                      out.data());
      std::vector<double> want(outFrames * outCh);
      for (int t = 0; t < outFrames; ++t) {
        for (int o = 0; o < outCh; ++o) {
          double acc = bias[o];
          for (int c = 0; c < inCh; ++c) {
            for (int tap = 0; tap < 3; ++tap) {
              const int src = stride * t + tap - 1;
              if (src >= 0 && src < frames)
                acc += w[(o * inCh + c) * 3 + tap] * x[c * frames + src];
            }
          }
          want[t * outCh + o] = acc;
        }
      }
      expectNear(out, want, 1e-5);
    }
  }
}

TEST_F(KernelsTest, LinearOneRowAndManyRowsAccumulate) {
  const int in = 37, out = 19;
  const auto w = randomVector(out * in, 31);
  const auto b = randomVector(out, 32);
  for (int rows : {1, 4}) {
    SCOPED_TRACE(rows);
    const auto x = randomVector(rows * in, 33);
    auto y = randomVector(rows * out, 34);
    std::vector<double> want(rows * out);
    for (int r = 0; r < rows; ++r) {
      for (int o = 0; o < out; ++o) {
        double acc = y[r * out + o] + b[o];
        for (int i = 0; i < in; ++i) acc += x[r * in + i] * w[o * in + i];
        want[r * out + o] = acc;
      }
    }
    kernels::linear(x.data(), rows, in, w.data(), b.data(), out, y.data(), true);
    expectNear(y, want, 1e-5);
  }
}

TEST_F(KernelsTest, HalfWeightLinearMatchesNaive) {
  // 2069 inputs: long enough that one row of x takes two blocks per pass, with a tail group.
  for (int in : {1280, 2069, 37, 8}) {
    for (int rows : {1, 3, 6}) {
      SCOPED_TRACE(testing::Message() << in << " inputs, " << rows << " rows");
      const int out = 300;
      const auto wf = randomVector(static_cast<size_t>(out) * in, 41, 0.1f);
      std::vector<uint16_t> w(wf.size());
      for (size_t i = 0; i < wf.size(); ++i) w[i] = floatToHalf(wf[i]);
      // The products read the weights interleaved in blocks of rows; the second projection
      // below has a number of rows that leaves its last block partly padding.
      const std::vector<uint16_t> wi = kernels::interleaveHalf(w.data(), out, in);
      const std::vector<uint16_t> shiftedW = kernels::interleaveHalf(w.data() + in, out - 1, in);
      std::vector<float> row(in);
      for (int o : {0, 5, out - 1}) {
        kernels::interleavedHalfRow(wi.data(), in, o, row.data());
        for (int i = 0; i < in; ++i) ASSERT_EQ(row[i], halfToFloat(w[o * in + i])) << o << "," << i;
      }
      const auto b = randomVector(out, 42);
      const auto x = randomVector(static_cast<size_t>(rows) * in, 43);
      for (bool accumulate : {false, true}) {
        auto y = randomVector(static_cast<size_t>(rows) * out, 44);
        std::vector<double> want(y.size());
        for (int r = 0; r < rows; ++r) {
          for (int o = 0; o < out; ++o) {
            double acc = (accumulate ? y[r * out + o] : 0.0) + b[o];
            for (int i = 0; i < in; ++i) acc += halfToFloat(w[o * in + i]) * double(x[r * in + i]);
            want[r * out + o] = acc;
          }
        }
        kernels::linearHalf(x.data(), rows, in, wi.data(), b.data(), out, y.data(), accumulate);
        expectNear(y, want, 2e-5);
      }
      // Several projections in one hand-off, and GELU after the bias.
      std::vector<float> y1(static_cast<size_t>(rows) * out), y2(y1.size()), g(y1.size());
      const kernels::HalfProjection jobs[2] = {{wi.data(), b.data(), out, y1.data()},
                                               {shiftedW.data(), nullptr, out - 1, y2.data()}};
      kernels::linearHalfMany(x.data(), rows, in, jobs);
      kernels::linearHalf(x.data(), rows, in, wi.data(), b.data(), out, g.data(), false, true);
      std::vector<double> want1(y1.size()), want2(y2.size(), 0.0), wantGelu(g.size());
      for (int r = 0; r < rows; ++r) {
        for (int o = 0; o < out; ++o) {
          double acc = 0, shifted = 0;
          for (int i = 0; i < in; ++i) {
            acc += halfToFloat(w[o * in + i]) * double(x[r * in + i]);
            if (o + 1 < out) shifted += halfToFloat(w[(o + 1) * in + i]) * double(x[r * in + i]);
          }
          want1[r * out + o] = acc + b[o];
          wantGelu[r * out + o] =
              0.5 * (acc + b[o]) * (1 + std::erf((acc + b[o]) / std::sqrt(2.0)));
          if (o + 1 < out) want2[r * (out - 1) + o] = shifted;
        }
      }
      expectNear(y1, want1, 2e-5);
      y2.resize(static_cast<size_t>(rows) * (out - 1));
      want2.resize(y2.size());
      expectNear(y2, want2, 2e-5);
      expectNear(g, wantGelu, 2e-5);
    }
  }
}

TEST_F(KernelsTest, ParallelForCoversEveryIndexOnceAndNestsInline) {
  for (int n : {0, 1, 63, 64, 65, 1000}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> hits(n);
    parallelFor(n, 64, [&](int begin, int end) {
      EXPECT_EQ(begin % 64, 0);
      // A nested region runs inline on this thread.
      parallelFor(end - begin, 1, [&](int b, int e) {
        for (int i = begin + b; i < begin + e; ++i) ++hits[i];
      });
    });
    for (int i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
}

TEST_F(KernelsTest, ParallelChunksCoverEveryIndexOnce) {
  const struct {
    int n, grain;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {100, 8}, {100, 1000}, {1 << 20, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " by " << c.grain);
    std::vector<std::atomic<int>> hits(c.n);
    parallelChunks(c.n, c.grain, [&](int begin, int end) {
      EXPECT_LT(begin, end);
      for (int i = begin; i < end; ++i) ++hits[i];
    });
    for (int i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
}

// Many short regions back to back: an index claimed late by a worker must belong to the region
// it was handed out for, and every region must be complete when it returns.
TEST_F(KernelsTest, BackToBackRegionsStaySeparate) {
  std::vector<int> owner(64, -1);
  for (int round = 0; round < 20000; ++round) {
    const int n = 1 + round % 64;
    parallelChunks(n, 1, [&](int begin, int end) {
      for (int i = begin; i < end; ++i) owner[i] = round;
    });
    for (int i = 0; i < n; ++i) {
      if (owner[i] != round)
        FAIL() << "round " << round << " index " << i << " ran in " << owner[i];
    }
    ThreadPool::instance().run([&](int index, int count) { owner[index] = -round; });
    for (int i = 0; i < ThreadPool::instance().size(); ++i) ASSERT_EQ(owner[i], -round);
  }
}

}  // namespace
}  // namespace vocanta::whisper
