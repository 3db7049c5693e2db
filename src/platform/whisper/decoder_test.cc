#include "platform/whisper/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/encoder.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/testing/random_weights.h"
#include "platform/whisper/testing/synthetic.h"

namespace vocanta::whisper {
namespace {

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blas::initialize(2);
    config_ = synthetic::tinyConfig(2000);
    weights_ = buildWeights(config_, randomSource(7));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.5f, 0.5f);
    mel_.resize(static_cast<size_t>(config_.numMelBins) * 3000);
    for (float& v : mel_) v = dist(rng);
    encoded_.resize(static_cast<size_t>(config_.maxSourcePositions) * config_.dModel);
    Encoder encoder(weights_);
    encoder.run(mel_.data(), encoded_.data());
  }

  ModelConfig config_;
  Weights weights_;
  std::vector<float> mel_, encoded_;
};

TEST_F(DecoderTest, DecodingWithCacheEqualsDecodingWithout) {
  for (int variant : {0, 1, 2}) {
    const bool half = variant >= 1, products = variant == 2;
    SCOPED_TRACE(products ? "half-float weights, FP32 oneDNN products"
                 : half   ? "half-float weights"
                          : "float weights");
    Weights packed = buildWeights(config_, randomSource(7), false,
                                  products ? std::optional(Precision::kF32) : std::nullopt);
    if (half) {
      packDecoderHalf(packed);
      ASSERT_FALSE(packed.decoder[0].fc1.w16.empty());
      ASSERT_FALSE(packed.tokenEmbedding16.empty());
    }
    if (products) {
      ASSERT_FALSE(packed.decoder[0].crossK.packed.empty());
    }
    Decoder decoder(packed);
    decoder.setAudio(encoded_.data());
    const std::vector<int> tokens = {490, 492, 496, 500, 17, 300, 88, 1200, 42, 499};
    const int vocab = config_.vocabSize;

    // Without a cache: every prefix fed from scratch in one call.
    std::vector<std::vector<float>> whole;
    for (size_t n = 1; n <= tokens.size(); ++n) {
      decoder.reset();
      std::vector<float> logits(vocab);
      const int row = static_cast<int>(n) - 1;
      decoder.feed(std::span<const int>(tokens.data(), n), std::span<const int>(&row, 1),
                   logits.data());
      whole.push_back(logits);
    }
    // With the cache: a 3-token prefill, then one token at a time.
    decoder.reset();
    std::vector<float> logits(2 * vocab);
    const int rows[2] = {0, 2};
    decoder.feed(std::span<const int>(tokens.data(), 3), rows, logits.data());
    auto expectSame = [&](const float* got, const std::vector<float>& want, size_t step) {
      double worst = 0;
      for (int i = 0; i < vocab; ++i) worst = std::max(worst, double(std::abs(got[i] - want[i])));
      EXPECT_LT(worst, 1e-4) << "step " << step;
    };
    expectSame(logits.data(), whole[0], 0);
    expectSame(logits.data() + vocab, whole[2], 2);
    for (size_t n = 3; n < tokens.size(); ++n) {
      const int row = 0;
      decoder.feed(std::span<const int>(&tokens[n], 1), std::span<const int>(&row, 1),
                   logits.data());
      expectSame(logits.data(), whole[n], n);
    }
    EXPECT_EQ(decoder.length(), static_cast<int>(tokens.size()));
  }
}

TEST_F(DecoderTest, RefusesTokensPastTheContextOrVocabulary) {
  Decoder decoder(weights_);
  decoder.setAudio(encoded_.data());
  std::vector<int> many(config_.maxTargetPositions + 1, 5);
  std::vector<float> logits(config_.vocabSize);
  EXPECT_THROW(decoder.feed(many, {}, logits.data()), std::length_error);
  const int bad = config_.vocabSize;
  EXPECT_THROW(decoder.feed(std::span<const int>(&bad, 1), {}, logits.data()), std::out_of_range);
}

double relativeError(const float* got, const float* want, size_t n) {
  double diff = 0, norm = 0;
  for (size_t i = 0; i < n; ++i) {
    diff += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
    norm += double(want[i]) * want[i];
  }
  return std::sqrt(diff / norm);
}

// BF16 products (AMX where present, else AVX512-BF16) against FP32 ones on the same weights:
// encoder output, the logits of the first decoding steps, and greedy tokens.
// The bounds follow what BF16 inference of Whisper is known to give: the published models run
// in BF16 (and FP16) with transcripts that match FP32 ones, and there every activation, the
// softmax and the accumulation of some kernels are rounded as well. Here only the inputs of the
// many-row products are rounded (unit roundoff 2^-9, about 0.3% relative error per product)
// and everything else stays FP32, so the encoder output may drift by a few tenths of a percent
// per layer through the residual stream (2%: measured about 0.5% on these weights) and the
// logits, which see the encoder only through the cross-attention keys and values, by less
// (3% bound: measured about 0.3%). Greedy choices must agree wherever the FP32 winner leads
// the runner-up by more than the logits moved: only a near-tie may flip.
TEST_F(DecoderTest, Bf16ProductsStayCloseToFp32) {
  if (backend::isa() < Isa::kAvx512Bf16) {
    GTEST_SKIP() << "BF16 path not available: " << cpuFeatures().model << " offers "
                 << isaName(backend::isa()) << " (needs AMX-BF16 or AVX512-BF16)";
  }
  const Weights f32 = buildWeights(config_, randomSource(7), true, Precision::kF32);
  const Weights bf16 = buildWeights(config_, randomSource(7), true, Precision::kBf16);
  std::vector<float> a(encoded_.size()), b(encoded_.size());
  Encoder(f32).run(mel_.data(), a.data());
  Encoder(bf16).run(mel_.data(), b.data());
  const std::string path = bf16.encoder[0].fc1.packed.implementation();
  if (cpuFeatures().amxBf16 && backend::isa() == Isa::kAmx) {
    EXPECT_NE(path.find("amx"), std::string::npos) << path;
  } else {
    std::printf("[  NOTE    ] no AMX-BF16 here (%s): BF16 ran on %s\n", cpuFeatures().model.c_str(),
                path.c_str());
  }
  const double encoderError = relativeError(b.data(), a.data(), a.size());
  EXPECT_LT(encoderError, 0.02);

  Decoder da(f32), db(bf16);
  da.setAudio(a.data());
  db.setAudio(b.data());
  const int vocab = config_.vocabSize, row = 0;
  std::vector<float> la(vocab), lb(vocab);
  std::vector<int> ta = {490, 492, 496}, tb = ta;
  double worstLogits = 0;
  int agree = 0;
  const int steps = 16;
  for (int step = 0; step < steps; ++step) {
    // Each decoder follows its own greedy choice; the logits compared are those of step 0
    // onwards while the two sequences agree.
    const bool first = step == 0;
    da.feed(first ? std::span<const int>(ta) : std::span<const int>(&ta.back(), 1),
            std::span<const int>(&row, 1), la.data());
    db.feed(first ? std::span<const int>(tb) : std::span<const int>(&tb.back(), 1),
            std::span<const int>(&row, 1), lb.data());
    if (ta == tb) {
      worstLogits = std::max(worstLogits, relativeError(lb.data(), la.data(), vocab));
      std::vector<float> sorted = la;
      std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
      double moved = 0;
      for (int i = 0; i < vocab; ++i) moved = std::max(moved, double(std::abs(la[i] - lb[i])));
      if (sorted[0] - sorted[1] > 2 * moved) {
        EXPECT_EQ(std::max_element(la.begin(), la.end()) - la.begin(),
                  std::max_element(lb.begin(), lb.end()) - lb.begin())
            << "step " << step << ": a clear FP32 winner lost under BF16";
      }
    }
    ta.push_back(static_cast<int>(std::max_element(la.begin(), la.end()) - la.begin()));
    tb.push_back(static_cast<int>(std::max_element(lb.begin(), lb.end()) - lb.begin()));
    agree += ta.back() == tb.back();
  }
  EXPECT_LT(worstLogits, 0.03);
  std::printf(
      "[  NOTE    ] BF16 vs FP32 (%s): encoder relative error %.4f, logits %.4f, greedy tokens "
      "agree %d of %d\n",
      path.c_str(), encoderError, worstLogits, agree, steps);
}

// The encoder against a naive forward pass in double precision on a tiny shape.
TEST_F(DecoderTest, EncoderMatchesNaiveForwardPass) {
  const ModelConfig& c = config_;
  const int d = c.dModel, frames = 3000, t = 1500;
  auto gelu = [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); };
  std::vector<double> h1(static_cast<size_t>(frames) * d), x(static_cast<size_t>(t) * d);
  for (int f = 0; f < frames; ++f) {
    for (int o = 0; o < d; ++o) {
      double acc = weights_.conv1.b[o];
      for (int m = 0; m < c.numMelBins; ++m) {
        for (int k = 0; k < 3; ++k) {
          const int src = f + k - 1;
          if (src >= 0 && src < frames) {
            acc += weights_.conv1.w[(o * c.numMelBins + m) * 3 + k] * mel_[m * frames + src];
          }
        }
      }
      h1[f * d + o] = gelu(acc);
    }
  }
  for (int f = 0; f < t; ++f) {
    for (int o = 0; o < d; ++o) {
      double acc = weights_.conv2.b[o];
      for (int m = 0; m < d; ++m) {
        for (int k = 0; k < 3; ++k) {
          const int src = 2 * f + k - 1;
          if (src >= 0 && src < frames)
            acc += weights_.conv2.w[(o * d + m) * 3 + k] * h1[src * d + m];
        }
      }
      x[f * d + o] = gelu(acc) + weights_.encoderPositions[f * d + o];
    }
  }
  auto norm = [&](const std::vector<double>& in, const Norm& n) {
    std::vector<double> out(in.size());
    for (int r = 0; r < t; ++r) {
      double mean = 0, var = 0;
      for (int i = 0; i < d; ++i) mean += in[r * d + i];
      mean /= d;
      for (int i = 0; i < d; ++i) var += (in[r * d + i] - mean) * (in[r * d + i] - mean);
      var /= d;
      for (int i = 0; i < d; ++i) {
        out[r * d + i] = (in[r * d + i] - mean) / std::sqrt(var + 1e-5) * n.gamma[i] + n.beta[i];
      }
    }
    return out;
  };
  auto linear = [&](const std::vector<double>& in, const Linear& l) {
    const int rows = static_cast<int>(in.size() / l.in);
    std::vector<double> out(static_cast<size_t>(rows) * l.out);
    for (int r = 0; r < rows; ++r) {
      for (int o = 0; o < l.out; ++o) {
        double acc = l.b.empty() ? 0 : l.b[o];
        for (int i = 0; i < l.in; ++i) acc += in[r * l.in + i] * l.w[o * l.in + i];
        out[r * l.out + o] = acc;
      }
    }
    return out;
  };
  const int heads = c.encoderHeads, hd = d / heads;
  for (const EncoderLayer& layer : weights_.encoder) {
    const auto h = norm(x, layer.attnNorm);
    const auto q = linear(h, layer.q), k = linear(h, layer.k), v = linear(h, layer.v);
    std::vector<double> attn(x.size());
    std::vector<double> s(t);
    for (int hh = 0; hh < heads; ++hh) {
      for (int i = 0; i < t; ++i) {
        double top = -1e300;
        for (int j = 0; j < t; ++j) {
          double dot = 0;
          for (int cc = 0; cc < hd; ++cc) dot += q[i * d + hh * hd + cc] * k[j * d + hh * hd + cc];
          s[j] = dot / std::sqrt(double(hd));
          top = std::max(top, s[j]);
        }
        double sum = 0;
        for (double& e : s) sum += (e = std::exp(e - top));
        for (int cc = 0; cc < hd; ++cc) {
          double acc = 0;
          for (int j = 0; j < t; ++j) acc += s[j] * v[j * d + hh * hd + cc];
          attn[i * d + hh * hd + cc] = acc / sum;
        }
      }
    }
    const auto o = linear(attn, layer.o);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    auto f = linear(norm(x, layer.mlpNorm), layer.fc1);
    for (double& e : f) e = gelu(e);
    const auto f2 = linear(f, layer.fc2);
    for (size_t i = 0; i < x.size(); ++i) x[i] += f2[i];
  }
  const auto want = norm(x, weights_.encoderNorm);
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(encoded_[i] - want[i]));
  EXPECT_LT(worst, 2e-4) << "float32 weights through OpenBLAS";

  // The same weights packed for FP32 oneDNN products (half-float storage, fused GELU).
  const Weights packed = buildWeights(config_, randomSource(7), false, Precision::kF32);
  ASSERT_TRUE(packed.encoder[0].fc1.w.empty());
  ASSERT_FALSE(packed.encoder[0].fc1.packed.empty());
  std::vector<float> encoded(encoded_.size());
  Encoder(packed).run(mel_.data(), encoded.data());
  worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(encoded[i] - want[i]));
  EXPECT_LT(worst, 2e-4) << "FP32 oneDNN products";
}

}  // namespace
}  // namespace vocanta::whisper
