#include "platform/whisper/packed_linear.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "platform/whisper/blas.h"
#include "platform/whisper/half.h"
#include "platform/whisper/testing/random_values.h"

namespace vocanta::whisper {
namespace {

using test_support::randomVector;

double bf16Round(float v) {
  uint16_t b;
  floatToBf16(&v, &b, 1);
  return bfloat16ToFloat(b);
}

bool bf16Available() { return backend::isa() >= Isa::kAvx512Bf16; }

class PackedLinearTest : public ::testing::Test {
 protected:
  void SetUp() override { blas::initialize(2); }
};

TEST_F(PackedLinearTest, ProductsMatchNaiveWithBiasGeluAndAccumulation) {
  struct Case {
    int rows, in, out;
    bool halfWeights, bias, accumulate, gelu;
  } cases[] = {
      {37, 64, 200, true, true, false, false}, {1500, 64, 128, true, true, false, true},
      {5, 130, 70, true, false, true, false},  {64, 96, 300, false, true, true, false},
      {1, 40, 65, true, true, false, true},    {300, 384, 64, false, false, false, true},
  };
  for (Precision precision : {Precision::kF32, Precision::kBf16}) {
    if (precision == Precision::kBf16 && !bf16Available()) {
      std::printf("[  NOTE    ] BF16 products skipped: this CPU (%s) has no AVX512-BF16 or AMX\n",
                  cpuFeatures().model.c_str());
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << precisionName(precision) << " " << c.rows << "x" << c.in << "x" << c.out
                   << (c.accumulate ? " accumulate" : "") << (c.gelu ? " gelu" : ""));
      auto w = randomVector(static_cast<size_t>(c.out) * c.in, 1, 0.2f);
      if (c.halfWeights) {
        for (float& v : w) v = halfToFloat(floatToHalf(v));
      }
      const auto x = randomVector(static_cast<size_t>(c.rows) * c.in, 2);
      const auto b = randomVector(c.out, 3);
      auto y = randomVector(static_cast<size_t>(c.rows) * c.out, 4);
      // The reference multiplies the values the products see: BF16-rounded for BF16.
      const bool bf16 = precision == Precision::kBf16;
      std::vector<double> want(y.size());
      double scale = 0;
      for (int r = 0; r < c.rows; ++r) {
        for (int o = 0; o < c.out; ++o) {
          double acc = c.bias ? b[o] : 0.0;
          for (int i = 0; i < c.in; ++i) {
            const float xv = x[r * c.in + i], wv = w[static_cast<size_t>(o) * c.in + i];
            acc += bf16 ? bf16Round(xv) * bf16Round(wv) : double(xv) * wv;
          }
          if (c.gelu) acc = 0.5 * acc * (1 + std::erf(acc / std::sqrt(2.0)));
          if (c.accumulate) acc += y[static_cast<size_t>(r) * c.out + o];
          want[static_cast<size_t>(r) * c.out + o] = acc;
          scale = std::max(scale, std::abs(acc));
        }
      }
      const PackedLinear packed = PackedLinear::pack(w.data(), c.out, c.in, precision);
      packed.apply(x.data(), c.rows, c.bias ? b.data() : nullptr, y.data(), c.accumulate, c.gelu);
      double worst = 0;
      for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::abs(y[i] - want[i]));
      EXPECT_LT(worst, 2e-5 * std::max(1.0, scale));
      // Half-float storage on the FP32 path (when the values are half floats), BF16 in blocks
      // (padded per share) on the BF16 path.
      const size_t bytesPer = bf16 || c.halfWeights ? 2 : 4;
      EXPECT_LE(packed.bytes(), static_cast<size_t>(c.out + 128) * (c.in + 32) * bytesPer);
    }
  }
}

// BF16 products on an encoder-sized projection run on the best BF16 kernels the CPU offers
// under the cap (AMX-BF16 tiles, else AVX512-BF16 dot products) and stay as close to FP32 as
// BF16 inputs allow. Rounding both inputs to BF16 (8 significant bits, unit roundoff 2^-9)
// gives each product term a relative error of about 2^-9 * sqrt(2); over a long dot product
// of random-sign terms accumulated in FP32 the relative error of the result stays near that,
// about 0.3%. 1% leaves room for that spread and still fails a kernel that accumulates in
// BF16 (errors growing with the length of the dot product) or reads a wrong layout.
TEST_F(PackedLinearTest, Bf16ProductsRunOnTheCpusBf16Kernels) {
  if (!bf16Available()) {
    GTEST_SKIP() << "no BF16 path: " << cpuFeatures().model << " offers " << isaName(backend::isa())
                 << " (needs AMX-BF16 or AVX512-BF16)";
  }
  const int rows = 1500, in = 1280, out = 1280;
  const auto w = randomVector(static_cast<size_t>(out) * in, 5, 0.05f);
  const auto x = randomVector(static_cast<size_t>(rows) * in, 6);
  std::vector<float> y(static_cast<size_t>(rows) * out), want(y.size());
  const PackedLinear packed = PackedLinear::pack(w.data(), out, in, Precision::kBf16);
  packed.apply(x.data(), rows, nullptr, y.data());
  PackedLinear::pack(w.data(), out, in, Precision::kF32)
      .apply(x.data(), rows, nullptr, want.data());
  const std::string impl = packed.implementation();
  if (backend::isa() == Isa::kAmx) {
    EXPECT_NE(impl.find("amx"), std::string::npos) << impl;
  } else {
    EXPECT_NE(impl.find("avx512_core_bf16"), std::string::npos) << impl;
  }
  double diff = 0, norm = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    diff += (double(y[i]) - want[i]) * (double(y[i]) - want[i]);
    norm += double(want[i]) * want[i];
  }
  const double error = std::sqrt(diff / norm);
  EXPECT_LT(error, 0.01) << impl;
  std::printf("[  NOTE    ] BF16 %dx%dx%d on %s: relative error to FP32 %.5f\n", rows, in, out,
              impl.c_str(), error);

  // Written as BF16 for the next product (with bias and GELU, as fc1 writes them): the same
  // values as the float output rounded, within one BF16 step (oneDNN rounds as it stores).
  const auto bias = randomVector(out, 7, 0.1f);
  std::vector<uint16_t> xb(x.size()), yb(y.size()), rounded(y.size());
  floatToBf16(x.data(), xb.data(), x.size());
  packed.applyBf16(xb.data(), rows, bias.data(), y.data(), false, true);
  packed.applyBf16ToBf16(xb.data(), rows, bias.data(), yb.data(), true);
  floatToBf16(y.data(), rounded.data(), y.size());
  for (size_t i = 0; i < y.size(); ++i) {
    ASSERT_NEAR(bfloat16ToFloat(yb[i]), bfloat16ToFloat(rounded[i]), std::abs(y[i]) * 0.0079 + 1e-6)
        << "at " << i;
  }
}

TEST_F(PackedLinearTest, Bf16RoundingIsToNearestEven) {
  const float values[] = {1.0f, 1.00390625f, 1.01171875f, -3.5f, 1e-40f, 65504.0f};
  const uint16_t expected[] = {0x3F80, 0x3F80, 0x3F82, 0xC060, 0x0001, 0x4780};
  uint16_t got[6];
  floatToBf16(values, got, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], expected[i]) << values[i];

  // The vector loops against the scalar rule on every kind of bit pattern (normal, subnormal,
  // infinities, NaNs, exact ties), over lengths with tails of every size.
  std::mt19937 rng(9);
  std::vector<float> in(1000);
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t bits = rng();
    if (i % 7 == 0) bits &= 0x807FFFFFu;                     // subnormal
    if (i % 11 == 0) bits |= 0x7F800000u;                    // infinity or NaN
    if (i % 13 == 0) bits = (bits & 0xFFFF0000u) | 0x8000u;  // tie
    in[i] = std::bit_cast<float>(bits);
  }
  for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}, size_t{1000}}) {
    std::vector<uint16_t> vector(n);
    floatToBf16(in.data(), vector.data(), n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t bits = std::bit_cast<uint32_t>(in[i]);
      const uint16_t want =
          (bits & 0x7FFFFFFFu) > 0x7F800000u
              ? static_cast<uint16_t>((bits >> 16) | 0x40u)
              : static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
      ASSERT_EQ(vector[i], want) << "length " << n << " at " << i << " (bits " << bits << ")";
    }
  }
}

}  // namespace
}  // namespace vocanta::whisper
