#include "platform/whisper/int8_linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/packed_linear.h"

namespace vocanta::whisper {
namespace {

std::vector<float> randomValues(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The exact result of the 8-bit arithmetic: both operands quantized as the products do it (in
// this scalar code: row maxima, rounding to nearest), integer sums, one scaling.
// With `floatActivations`, x is used as it is (8-bit weights widened to floats).
std::vector<double> integerReference(const std::vector<float>& x, int rows, int in,
                                     const std::vector<float>& w, int out,
                                     const std::vector<float>& bias,
                                     bool floatActivations = false) {
  std::vector<double> y(static_cast<size_t>(rows) * out);
  auto quantize = [](const float* v, int n, std::vector<int>& q) {
    double top = 0;
    for (int i = 0; i < n; ++i) top = std::max(top, double(std::abs(v[i])));
    const float scale = top > 0 ? static_cast<float>(top) / 127.0f : 1.0f;
    q.resize(n);
    for (int i = 0; i < n; ++i) q[i] = static_cast<int>(std::nearbyint(v[i] * (1.0f / scale)));
    return scale;
  };
  std::vector<int> xq, wq;
  for (int o = 0; o < out; ++o) {
    const float ws = quantize(w.data() + static_cast<size_t>(o) * in, in, wq);
    // The weights are quantized by division, the activations by a reciprocal; redo the
    // weights' rounding exactly as stored.
    for (int i = 0; i < in; ++i)
      wq[i] = static_cast<int>(std::nearbyint(w[size_t(o) * in + i] / ws));
    for (int r = 0; r < rows; ++r) {
      const float* xr = x.data() + static_cast<size_t>(r) * in;
      double product;
      if (floatActivations) {
        product = 0;
        for (int i = 0; i < in; ++i) product += double(xr[i]) * (wq[i] * ws);
      } else {
        const float xs = quantize(xr, in, xq);
        int64_t sum = 0;
        for (int i = 0; i < in; ++i) sum += int64_t(xq[i]) * wq[i];
        product = double(sum) * xs * ws;
      }
      y[size_t(r) * out + o] = product + (bias.empty() ? 0.0 : bias[o]);
    }
  }
  return y;
}

// Under the engine's cap, the kernel the products report is the one the CPU offers.
std::string expectedKernel() {
  const CpuFeatures& f = cpuFeatures();
  if (backend::isa() >= Isa::kAvx512Bf16 && f.avx512Vnni) return "avx512_vnni";
  if (backend::isa() >= Isa::kAvx512 && f.avxVnni) return "avx_vnni";
  return f.avx2 ? "avx2" : "scalar";
}

class Int8Test : public ::testing::Test {
 protected:
  void SetUp() override { blas::initialize(2); }
};

// The decoder's own kernels against exact integer arithmetic: one to five rows (two passes
// over the weights past four), a tail block (out not a multiple of 16), inputs not a multiple of
// four (zero padding), more blocks than one chunk, bias, accumulation and GELU.
TEST_F(Int8Test, Int8ProductsMatchIntegerReference) {
  EXPECT_EQ(kernels::int8Kernel(), expectedKernel());
  std::printf("[  NOTE    ] 8-bit products on %s (%s, cap %s)\n", kernels::int8Kernel(),
              cpuFeatures().model.c_str(), isaName(backend::isa()).c_str());
  const struct Case {
    int rows, in, out;
  } cases[] = {{1, 64, 16}, {1, 1280, 600}, {2, 130, 37}, {3, 5120, 40}, {4, 20, 530}, {5, 67, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.in << " -> " << c.out);
    const auto w = randomValues(size_t(c.out) * c.in, 1, 0.05f);
    const auto x = randomValues(size_t(c.rows) * c.in, 2);
    const auto bias = randomValues(c.out, 3, 0.1f);
    const kernels::Int8Weights q = kernels::quantizeInt8(w.data(), c.out, c.in);
    const auto want = integerReference(x, c.rows, c.in, w, c.out, bias);
    std::vector<float> y(size_t(c.rows) * c.out);
    kernels::linearInt8(x.data(), c.rows, q, bias.data(), y.data());
    for (size_t i = 0; i < y.size(); ++i) {
      ASSERT_NEAR(y[i], want[i], 1e-5 * (1 + std::abs(want[i]))) << "at " << i;
    }
    // Accumulating, then with GELU.
    std::vector<float> acc(y.size(), 0.5f);
    kernels::linearInt8(x.data(), c.rows, q, bias.data(), acc.data(), true);
    for (size_t i = 0; i < y.size(); ++i)
      ASSERT_NEAR(acc[i], want[i] + 0.5, 1e-5 * (1 + std::abs(want[i])));
    kernels::linearInt8(x.data(), c.rows, q, bias.data(), acc.data(), false, true);
    for (size_t i = 0; i < y.size(); ++i) {
      const double g = 0.5 * want[i] * (1 + std::erf(want[i] / std::sqrt(2.0)));
      ASSERT_NEAR(acc[i], g, 2e-5 * (1 + std::abs(g)));
    }
    // Several projections in one hand-off give the same.
    std::vector<float> a(y.size()), b(y.size());
    const kernels::Int8Projection jobs[2] = {{&q, bias.data(), a.data()}, {&q, nullptr, b.data()}};
    kernels::linearInt8Many(x.data(), c.rows, jobs);
    EXPECT_EQ(a, y);
    for (size_t i = 0; i < y.size(); ++i)
      ASSERT_NEAR(b[i] + bias[i % c.out], y[i], 1e-5 * (1 + std::abs(y[i])));
  }
}

// The vector quantization of activations under the cap against the scalar rule, bit for bit:
// rows with exact ties at half a step (rounding to even), a row of zeros, the row maximum
// negative, lengths with tails of every kind, with and without the 128 offset.
TEST_F(Int8Test, ActivationQuantizationMatchesScalarRule) {
  std::vector<std::vector<float>> rows;
  for (int n : {1, 15, 16, 17, 31, 32, 33, 100, 1280}) rows.push_back(randomValues(n, 20 + n));
  std::vector<float> ties(40);
  for (int i = 0; i < 40; ++i) ties[i] = (i - 20) + 0.5f;  // max 19.5: steps of 19.5 / 127
  ties.push_back(-127.0f);                                 // scale 1: every x.5 is a tie
  rows.push_back(ties);
  rows.push_back(std::vector<float>(37, 0.0f));
  std::vector<float> negative = randomValues(50, 9, 0.1f);
  negative[13] = -3.0f;
  rows.push_back(negative);
  for (bool offset : {false, true}) {
    for (const std::vector<float>& x : rows) {
      const int n = static_cast<int>(x.size());
      SCOPED_TRACE(testing::Message() << n << " values, offset " << offset);
      float top = 0;
      for (float v : x) top = std::max(top, std::abs(v));
      const float wantScale = top > 0 ? top / 127.0f : 1.0f;
      std::vector<uint8_t> got(n + 1, 0xAB);
      EXPECT_EQ(kernels::quantizeRow(x.data(), n, got.data(), offset), wantScale);
      for (int i = 0; i < n; ++i) {
        const float scaled = x[i] * (1.0f / wantScale);
        const int q = std::clamp(static_cast<int>(std::nearbyint(scaled)), -127, 127);
        ASSERT_EQ(got[i], static_cast<uint8_t>(q + (offset ? 128 : 0))) << "at " << i;
      }
      EXPECT_EQ(got[n], 0xAB) << "wrote past the row";
    }
  }
}

// Dequantized rows (the token embedding's lookup) are within half a step of the weights.
TEST_F(Int8Test, Int8RowsDequantizeWithinHalfAStep) {
  const int out = 35, in = 70;
  const auto w = randomValues(size_t(out) * in, 4);
  const kernels::Int8Weights q = kernels::quantizeInt8(w.data(), out, in);
  std::vector<float> row(in);
  for (int o = 0; o < out; ++o) {
    kernels::int8Row(q, o, row.data());
    double top = 0;
    for (int i = 0; i < in; ++i) top = std::max(top, double(std::abs(w[o * in + i])));
    for (int i = 0; i < in; ++i) ASSERT_LE(std::abs(row[i] - w[o * in + i]), top / 127 * 0.5001);
  }
  // A row of zeros stays zero.
  std::vector<float> zeros(in, 0.0f), got(1, 1.0f);
  const kernels::Int8Weights z = kernels::quantizeInt8(zeros.data(), 1, in);
  kernels::linearInt8(w.data(), 1, z, nullptr, got.data());
  EXPECT_EQ(got[0], 0.0f);
}

// The many-row products through oneDNN's integer kernels against the same integer arithmetic:
// rows split over the threads and over several 64-row calls, with bias, accumulation and GELU.
// Without VNNI under the cap, the 8-bit weights are widened and the activations stay floats.
TEST_F(Int8Test, PackedInt8ProductsMatchIntegerReference) {
  const CpuFeatures& f = cpuFeatures();
  const bool integer = (backend::isa() >= Isa::kAvx512Bf16 && f.avx512Vnni) ||
                       (backend::isa() == Isa::kAmx && f.amxInt8);
  const int in = 128, out = 192;
  const auto w = randomValues(size_t(out) * in, 5, 0.1f);
  const auto bias = randomValues(out, 6, 0.1f);
  const PackedLinear packed = PackedLinear::pack(w.data(), out, in, Precision::kInt8);
  // One byte per weight, plus a scale and a sum per output feature (and oneDNN's padding, none
  // for these whole blocks): no wider copy of the weights is kept.
  EXPECT_LT(packed.bytes(), size_t(out) * in * 3 / 2);
  for (int rows : {1, 7, 150}) {
    SCOPED_TRACE(testing::Message() << rows << " rows");
    const auto x = randomValues(size_t(rows) * in, 7 + rows);
    const auto want = integerReference(x, rows, in, w, out, bias, !integer);
    std::vector<float> y(size_t(rows) * out, 0.25f);
    packed.apply(x.data(), rows, bias.data(), y.data(), true);
    for (size_t i = 0; i < y.size(); ++i) {
      ASSERT_NEAR(y[i], want[i] + 0.25, 1e-5 * (1 + std::abs(want[i]))) << "at " << i;
    }
    packed.apply(x.data(), rows, bias.data(), y.data(), false, true);
    for (size_t i = 0; i < y.size(); ++i) {
      const double g = 0.5 * want[i] * (1 + std::erf(want[i] / std::sqrt(2.0)));
      ASSERT_NEAR(y[i], g, 2e-5 * (1 + std::abs(g))) << "at " << i;
    }
  }
  // Rows quantized once and shared (as the encoder's layer norms make them): the same products
  // from them, and the output quantized for the next product as it is made (after bias and
  // GELU) equal to quantizing the float output.
  if (packed.takesQuantized()) {
    const int rows = 150;
    const auto x = randomValues(size_t(rows) * in, 7 + rows);
    std::vector<uint8_t> xq(size_t(rows) * in);
    std::vector<float> xScale(rows);
    for (int r = 0; r < rows; ++r) {
      xScale[r] =
          kernels::quantizeRow(x.data() + size_t(r) * in, in, xq.data() + size_t(r) * in, true);
    }
    std::vector<float> fromFloats(size_t(rows) * out), shared(size_t(rows) * out);
    packed.apply(x.data(), rows, bias.data(), fromFloats.data(), false, true);
    packed.applyQuantized(xq.data(), xScale.data(), rows, bias.data(), shared.data(), false, true);
    EXPECT_EQ(shared, fromFloats);
    std::vector<uint8_t> yq(size_t(rows) * out), wantQ(size_t(rows) * out);
    std::vector<float> yScale(rows);
    packed.applyQuantizedToQuantized(xq.data(), xScale.data(), rows, bias.data(), true, yq.data(),
                                     yScale.data());
    for (int r = 0; r < rows; ++r) {
      const float wantScale = kernels::quantizeRow(fromFloats.data() + size_t(r) * out, out,
                                                   wantQ.data() + size_t(r) * out, true);
      ASSERT_EQ(yScale[r], wantScale) << "row " << r;
    }
    EXPECT_EQ(yq, wantQ);
  }
  std::printf("[  NOTE    ] 8-bit many-row products on %s (%s)\n", packed.implementation().c_str(),
              integer ? "integer" : "widened to FP32");
  EXPECT_EQ(packed.implementation().find("ref"), std::string::npos) << packed.implementation();
}

}  // namespace
}  // namespace vocanta::whisper
