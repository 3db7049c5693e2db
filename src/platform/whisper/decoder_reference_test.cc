// The decoder of every precision against a forward pass in double precision of the same
// checkpoint, teacher-forced along the reference's own greedy tokens. The reference keeps its
// keys and values as doubles of its own, so the engine's cached path (half or single-precision
// caches, fed one token at a time) is checked against something that shares neither its cache
// format nor its kernels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/decoder.h"
#include "platform/whisper/encoder.h"
#include "platform/whisper/int8_linear.h"
#include "platform/whisper/testing/random_weights.h"
#include "platform/whisper/testing/synthetic.h"

namespace vocanta::whisper {
namespace {

using Vec = std::vector<double>;

// The decoder in double precision over float32 weights (buildWeights without packing), one
// token at a time with its own cache of doubles.
class ReferenceDecoder {
 public:
  ReferenceDecoder(const Weights& w, const std::vector<float>& encoded) : w_(w) {
    const ModelConfig& c = w.config;
    const int source = c.maxSourcePositions;
    const Vec enc(encoded.begin(), encoded.end());
    for (const DecoderLayer& layer : w.decoder) {
      crossK_.push_back(linear(enc, source, layer.crossK));
      crossV_.push_back(linear(enc, source, layer.crossV));
    }
    keys_.resize(c.decoderLayers);
    values_.resize(c.decoderLayers);
  }

  // Logits after feeding `token` at the next position.
  Vec feed(int token) {
    const ModelConfig& c = w_.config;
    const int d = c.dModel, pos = length_++;
    const double scale = c.scaleEmbedding ? std::sqrt(double(d)) : 1.0;
    Vec x(d);
    for (int j = 0; j < d; ++j) {
      x[j] = w_.tokenEmbedding[size_t(token) * d + j] * scale + w_.decoderPositions[pos * d + j];
    }
    for (int l = 0; l < c.decoderLayers; ++l) {
      const DecoderLayer& layer = w_.decoder[l];
      Vec h = norm(x, layer.selfNorm);
      const Vec q = linear(h, 1, layer.q);
      const Vec k = linear(h, 1, layer.k), v = linear(h, 1, layer.v);
      keys_[l].insert(keys_[l].end(), k.begin(), k.end());
      values_[l].insert(values_[l].end(), v.begin(), v.end());
      add(x, linear(attend(q, keys_[l], values_[l], pos + 1), 1, layer.o));
      h = norm(x, layer.crossNorm);
      const Vec cq = linear(h, 1, layer.crossQ);
      add(x, linear(attend(cq, crossK_[l], crossV_[l], c.maxSourcePositions), 1, layer.crossO));
      Vec f = linear(norm(x, layer.mlpNorm), 1, layer.fc1);
      for (double& e : f) e = 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
      add(x, linear(f, 1, layer.fc2));
    }
    const Vec h = norm(x, w_.decoderNorm);
    Vec logits(c.vocabSize);
    for (int t = 0; t < c.vocabSize; ++t) {
      double acc = 0;
      for (int j = 0; j < d; ++j) acc += h[j] * w_.tokenEmbedding[size_t(t) * d + j];
      logits[t] = acc;
    }
    return logits;
  }

 private:
  static void add(Vec& x, const Vec& y) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
  }
  Vec norm(const Vec& in, const Norm& n) const {
    const int d = static_cast<int>(in.size());
    double mean = 0, var = 0;
    for (double e : in) mean += e;
    mean /= d;
    for (double e : in) var += (e - mean) * (e - mean);
    var /= d;
    Vec out(d);
    for (int i = 0; i < d; ++i)
      out[i] = (in[i] - mean) / std::sqrt(var + 1e-5) * n.gamma[i] + n.beta[i];
    return out;
  }
  static Vec linear(const Vec& in, int rows, const Linear& l) {
    Vec out(size_t(rows) * l.out);
    for (int r = 0; r < rows; ++r) {
      for (int o = 0; o < l.out; ++o) {
        double acc = l.b.empty() ? 0 : l.b[o];
        for (int i = 0; i < l.in; ++i) acc += in[size_t(r) * l.in + i] * l.w[size_t(o) * l.in + i];
        out[size_t(r) * l.out + o] = acc;
      }
    }
    return out;
  }
  // One query against n keys and values [n][d], per head.
  Vec attend(const Vec& q, const Vec& k, const Vec& v, int n) const {
    const int d = w_.config.dModel, heads = w_.config.decoderHeads, hd = d / heads;
    Vec out(d), s(n);
    for (int h = 0; h < heads; ++h) {
      double top = -1e300, sum = 0;
      for (int j = 0; j < n; ++j) {
        double dot = 0;
        for (int c = 0; c < hd; ++c) dot += q[h * hd + c] * k[size_t(j) * d + h * hd + c];
        s[j] = dot / std::sqrt(double(hd));
        top = std::max(top, s[j]);
      }
      for (double& e : s) sum += (e = std::exp(e - top));
      for (int c = 0; c < hd; ++c) {
        double acc = 0;
        for (int j = 0; j < n; ++j) acc += s[j] * v[size_t(j) * d + h * hd + c];
        out[h * hd + c] = acc / sum;
      }
    }
    return out;
  }

  const Weights& w_;
  int length_ = 0;
  std::vector<Vec> keys_, values_, crossK_, crossV_;
};

struct Fidelity {
  double worstLogits = 0;  // largest relative (L2) error of a step's logits
  int agree = 0;           // steps whose top token is the reference's
  int clearLost = 0;       // steps where a clear reference winner lost
  int steps = 0;
};

// |got - want| / |want| over the whole vectors (L2).
double relativeError(const std::vector<float>& got, const std::vector<float>& want) {
  double diff = 0, norm = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
    norm += double(want[i]) * want[i];
  }
  return std::sqrt(diff / norm);
}

class DecoderReferenceTest : public ::testing::Test {
 protected:
  static constexpr int kSteps = 40;

  void SetUp() override {
    blas::initialize(2);
    // Heads of 64, as in every Whisper checkpoint, so the attention runs its fixed-width kernels.
    config_ = synthetic::tinyConfig(2000);
    config_.dModel = 128;
    config_.encoderFfn = config_.decoderFfn = 256;
    const Weights weights = buildWeights(config_, randomSource(11));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.5f, 0.5f);
    mel_.resize(static_cast<size_t>(config_.numMelBins) * 3000);
    for (float& v : mel_) v = dist(rng);
    encoded_.resize(static_cast<size_t>(config_.maxSourcePositions) * config_.dModel);
    Encoder(weights).run(mel_.data(), encoded_.data());

    // The reference decode: a prompt, then its own greedy tokens.
    ReferenceDecoder reference(weights, encoded_);
    tokens_ = {490, 492, 496};
    Vec logits;
    for (int token : tokens_) logits = reference.feed(token);
    for (int step = 0; step < kSteps; ++step) {
      const int next =
          static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      logits_.push_back(logits);
      tokens_.push_back(next);
      if (step + 1 < kSteps) logits = reference.feed(next);
    }
  }

  // Feeds the prompt in one call, then the reference tokens one at a time, with the encoder
  // output `encoded` (by default the float32 one the reference read).
  Fidelity measure(const Weights& weights, const std::vector<float>* encoded = nullptr) const {
    Decoder decoder(weights);
    decoder.setAudio((encoded != nullptr ? *encoded : encoded_).data());
    const int vocab = config_.vocabSize;
    std::vector<float> got(vocab);
    Fidelity f;
    for (int step = 0; step < kSteps; ++step) {
      const std::span<const int> fed = step == 0 ? std::span<const int>(tokens_.data(), 3)
                                                 : std::span<const int>(&tokens_[2 + step], 1);
      const int row = static_cast<int>(fed.size()) - 1;
      decoder.feed(fed, std::span<const int>(&row, 1), got.data());
      const Vec& want = logits_[step];
      double diff = 0, norm = 0, moved = 0;
      for (int i = 0; i < vocab; ++i) {
        diff += (got[i] - want[i]) * (got[i] - want[i]);
        norm += want[i] * want[i];
        moved = std::max(moved, std::abs(got[i] - want[i]));
      }
      f.worstLogits = std::max(f.worstLogits, std::sqrt(diff / norm));
      Vec sorted = want;
      std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
      const bool top = std::max_element(got.begin(), got.end()) - got.begin() == tokens_[3 + step];
      f.agree += top;
      if (!top && sorted[0] - sorted[1] > 2 * moved) ++f.clearLost;
      ++f.steps;
    }
    return f;
  }

  static void report(const char* what, const Fidelity& f) {
    std::printf(
        "[  NOTE    ] %s vs float64 (%s): worst logits relative error %.3g, top-1 agrees %d "
        "of %d\n",
        what, isaName(backend::isa()).c_str(), f.worstLogits, f.agree, f.steps);
  }

  ModelConfig config_;
  std::vector<float> mel_, encoded_;
  std::vector<int> tokens_;  // prompt, then the reference's greedy tokens
  std::vector<Vec> logits_;  // the reference's logits before each greedy token
};

// FP32 keeps every intermediate in single precision: the only differences from the double pass
// are float roundings (unit roundoff 6e-8) accumulated over dot products of at most 1500 terms
// and a handful of layers; measured 3-5e-7 here. The bound 1e-5 leaves a margin of twenty, and
// catches any half-float rounding in a step (unit roundoff 4.9e-4): with the keys and values
// cached as half floats, this same test measured 1.5e-4. The top token must match at every
// step.
TEST_F(DecoderReferenceTest, Fp32StaysSinglePrecisionThroughout) {
  for (bool products : {false, true}) {
    SCOPED_TRACE(products ? "half-float weights, FP32 oneDNN products" : "float32 weights");
    const Weights weights = buildWeights(config_, randomSource(11), products,
                                         products ? std::optional(Precision::kF32) : std::nullopt);
    const Fidelity f = measure(weights);
    report(products ? "f32 (products)" : "f32 (reference weights)", f);
    EXPECT_LT(f.worstLogits, 1e-5);
    EXPECT_EQ(f.agree, f.steps);
    if (products) {
      // Its own encoder (oneDNN's products and attention, keys and values in their blocked
      // layout) against the OpenBLAS one: float roundings only.
      std::vector<float> encoded(encoded_.size());
      Encoder(weights).run(mel_.data(), encoded.data());
      EXPECT_LT(relativeError(encoded, encoded_), 1e-5);
    }
  }
}

// BF16 rounds the inputs of the cross-attention key/value products to BF16 (unit roundoff
// 2^-9 = 2e-3) and keeps the caches as half floats (4.9e-4): a few tenths of a percent per
// rounding, partly averaged out in the attention's sums; measured 1.7e-3 here. Bound 1e-2. A top
// token may change only where the reference's lead is within twice the largest logit movement.
TEST_F(DecoderReferenceTest, Bf16StaysWithinItsRounding) {
  if (backend::isa() < Isa::kAvx512Bf16) {
    GTEST_SKIP() << "BF16 path not available: " << cpuFeatures().model << " offers "
                 << isaName(backend::isa());
  }
  const Weights weights = buildWeights(config_, randomSource(11), true, Precision::kBf16);
  const Fidelity f = measure(weights);
  report("bf16", f);
  EXPECT_LT(f.worstLogits, 1e-2);
  EXPECT_EQ(f.clearLost, 0);

  // The BF16 encoder (products, attention with its rounded probabilities, fc1 written in BF16)
  // against the FP32 one: BF16 operands in every product of two layers; measured 0.4 % here.
  // Bound 2 %, the decoder's logits from it within the same 1 %.
  std::vector<float> encoded(encoded_.size());
  Encoder(weights).run(mel_.data(), encoded.data());
  const double encoderError = relativeError(encoded, encoded_);
  std::printf("[  NOTE    ] bf16 encoder relative error %.4f\n", encoderError);
  EXPECT_LT(encoderError, 0.02);
  const Fidelity whole = measure(weights, &encoded);
  report("bf16 (its own encoder)", whole);
  EXPECT_LT(whole.worstLogits, 1e-2);
  EXPECT_EQ(whole.clearLost, 0);
}

// 8-bit weights through the whole model (the encoder's products in oneDNN's integer kernels,
// the decoder's in our own) against the single-precision forward pass, teacher-forced.
// Per-row symmetric 8-bit quantization of both operands rounds each to within half a step of
// 1/127 of its row's largest value: about 0.2 % of a typical entry's magnitude per operand
// and a few tenths of a percent per product, compounded through every projection of the two
// encoder and two decoder layers. Measured here: encoder output 1.4 %, logits 1.7 %. Bounds: 5 %
// for the encoder output, 8 % for the logits, and no top token lost where the reference's lead
// exceeds twice the largest logit movement; at least 90 % of the steps must keep the reference's
// top token.
TEST_F(DecoderReferenceTest, Int8StaysCloseToFp32) {
  const Weights weights = buildWeights(config_, randomSource(11), true, Precision::kInt8);
  ASSERT_EQ(weights.precision, Precision::kInt8);
  // Only the 8-bit form of a quantized weight is kept.
  for (const Linear* l : {&weights.decoder[0].fc1, &weights.decoder[1].q}) {
    EXPECT_FALSE(l->w8.empty());
    EXPECT_TRUE(l->w.empty() && l->w16.empty() && l->packed.empty());
  }
  EXPECT_TRUE(weights.tokenEmbedding.empty() && weights.tokenEmbedding16.empty());
  EXPECT_EQ(weights.encoder[0].fc1.packed.precision(), Precision::kInt8);
  EXPECT_TRUE(weights.encoder[0].fc1.w.empty());

  std::vector<float> encoded(encoded_.size());
  Encoder(weights).run(mel_.data(), encoded.data());
  const double encoderError = relativeError(encoded, encoded_);
  const Fidelity f = measure(weights, &encoded);
  std::printf("[  NOTE    ] int8 (%s, %s): encoder relative error %.4f\n", kernels::int8Kernel(),
              weights.encoder[0].fc1.packed.implementation().c_str(), encoderError);
  report("int8", f);
  EXPECT_LT(encoderError, 0.05);
  EXPECT_LT(f.worstLogits, 0.08);
  EXPECT_EQ(f.clearLost, 0);
  EXPECT_GE(f.agree * 10, f.steps * 9);
}

}  // namespace
}  // namespace vocanta::whisper
