#include "platform/whisper/decoder.h"

#include <cmath>
#include <stdexcept>

#include "platform/whisper/blas.h"
#include "platform/whisper/half.h"
#include "platform/whisper/half_linear.h"
#include "platform/whisper/kernels.h"

namespace vocanta::whisper {
namespace {

void project(const float* x, int rows, const Linear& l, float* y, bool accumulate = false) {
  if (!l.w16.empty()) {
    kernels::linearHalf(x, rows, l.in, l.w16.data(), l.bias(), l.out, y, accumulate);
  } else {
    kernels::linear(x, rows, l.in, l.w.data(), l.bias(), l.out, y, accumulate);
  }
}

}  // namespace

Decoder::Decoder(const Weights& weights) : weights_(weights) {
  blas::initialize();
  const ModelConfig& c = weights.config;
  const size_t ctx = c.maxTargetPositions;
  const size_t d = c.dModel;
  const size_t source = c.maxSourcePositions;
  keys_.assign(c.decoderLayers, std::vector<float>(ctx * d));
  values_.assign(c.decoderLayers, std::vector<float>(ctx * d));
  crossKeys_.assign(c.decoderLayers, std::vector<float>(source * d));
  crossValues_.assign(c.decoderLayers, std::vector<float>(source * d));
  x_.resize(ctx * d);
  h_.resize(ctx * d);
  q_.resize(ctx * d);
  attn_.resize(ctx * d);
  ffn_.resize(ctx * c.decoderFfn);
  scores_.resize(
      kernels::attentionScratch(static_cast<int>(ctx), static_cast<int>(std::max(ctx, source))));
  row_.resize(d);
}

void Decoder::setAudio(const float* encoderOut) {
  const ModelConfig& c = weights_.config;
  for (int l = 0; l < c.decoderLayers; ++l) {
    const DecoderLayer& layer = weights_.decoder[l];
    for (const auto& [weights, to] :
         {std::pair{&layer.crossK, &crossKeys_[l]}, std::pair{&layer.crossV, &crossValues_[l]}}) {
      if (!weights->packed.empty()) {
        weights->packed.apply(encoderOut, c.maxSourcePositions, weights->bias(), to->data());
      } else {
        kernels::linear(encoderOut, c.maxSourcePositions, c.dModel, weights->w.data(),
                        weights->bias(), c.dModel, to->data());
      }
    }
  }
  length_ = 0;
}

void Decoder::feed(std::span<const int> tokens, std::span<const int> rows, float* logits) {
  const ModelConfig& c = weights_.config;
  const int n = static_cast<int>(tokens.size());
  const int d = c.dModel;
  if (n == 0) return;
  if (length_ + n > c.maxTargetPositions) {
    throw std::length_error("decoder context exceeded");
  }
  const float embedScale = c.scaleEmbedding ? std::sqrt(static_cast<float>(d)) : 1.0f;
  for (int i = 0; i < n; ++i) {
    const int token = tokens[i];
    if (token < 0 || token >= c.vocabSize) throw std::out_of_range("token id out of range");
    const float* p = weights_.decoderPositions.data() + static_cast<size_t>(length_ + i) * d;
    float* x = x_.data() + static_cast<size_t>(i) * d;
    if (!weights_.tokenEmbedding16.empty()) {
      const uint16_t* e = weights_.tokenEmbedding16.data() + static_cast<size_t>(token) * d;
      for (int j = 0; j < d; ++j) x[j] = halfToFloat(e[j]) * embedScale + p[j];
    } else {
      const float* e = weights_.tokenEmbedding.data() + static_cast<size_t>(token) * d;
      for (int j = 0; j < d; ++j) x[j] = e[j] * embedScale + p[j];
    }
  }
  const int heads = c.decoderHeads;
  const int headDim = d / heads;
  for (int l = 0; l < c.decoderLayers; ++l) {
    const DecoderLayer& layer = weights_.decoder[l];
    float* keys = keys_[l].data();
    float* values = values_[l].data();
    const size_t at = static_cast<size_t>(length_) * d;

    kernels::layerNorm(x_.data(), h_.data(), n, d, layer.selfNorm.gamma.data(),
                       layer.selfNorm.beta.data());
    project(h_.data(), n, layer.q, q_.data());
    project(h_.data(), n, layer.k, keys + at);
    project(h_.data(), n, layer.v, values + at);
    kernels::attention(q_.data(), d, n, keys, values, d, length_ + n, heads, headDim, length_,
                       attn_.data(), d, scores_.data());
    project(attn_.data(), n, layer.o, x_.data(), true);

    kernels::layerNorm(x_.data(), h_.data(), n, d, layer.crossNorm.gamma.data(),
                       layer.crossNorm.beta.data());
    project(h_.data(), n, layer.crossQ, q_.data());
    kernels::attention(q_.data(), d, n, crossKeys_[l].data(), crossValues_[l].data(), d,
                       c.maxSourcePositions, heads, headDim, -1, attn_.data(), d, scores_.data());
    project(attn_.data(), n, layer.crossO, x_.data(), true);

    kernels::layerNorm(x_.data(), h_.data(), n, d, layer.mlpNorm.gamma.data(),
                       layer.mlpNorm.beta.data());
    project(h_.data(), n, layer.fc1, ffn_.data());
    kernels::gelu(ffn_.data(), static_cast<size_t>(n) * c.decoderFfn);
    project(ffn_.data(), n, layer.fc2, x_.data(), true);
  }
  length_ += n;
  for (size_t j = 0; j < rows.size(); ++j) {
    const int r = rows[j];
    if (r < 0 || r >= n) throw std::out_of_range("logit row out of range");
    kernels::layerNorm(x_.data() + static_cast<size_t>(r) * d, row_.data(), 1, d,
                       weights_.decoderNorm.gamma.data(), weights_.decoderNorm.beta.data());
    float* out = logits + j * static_cast<size_t>(c.vocabSize);
    if (!weights_.tokenEmbedding16.empty()) {
      kernels::linearHalf(row_.data(), 1, d, weights_.tokenEmbedding16.data(), nullptr, c.vocabSize,
                          out);
    } else {
      kernels::linear(row_.data(), 1, d, weights_.tokenEmbedding.data(), nullptr, c.vocabSize, out);
    }
  }
}

}  // namespace vocanta::whisper
