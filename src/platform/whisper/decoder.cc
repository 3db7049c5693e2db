#include "platform/whisper/decoder.h"

#include <cmath>
#include <stdexcept>

#include "platform/whisper/blas.h"
#include "platform/whisper/cache_attention.h"
#include "platform/whisper/half.h"
#include "platform/whisper/half_linear.h"
#include "platform/whisper/int8_linear.h"
#include "platform/whisper/kernels.h"

namespace vocanta::whisper {
namespace {

void project(const float* x, int rows, const Linear& l, float* y, bool accumulate = false,
             bool gelu = false) {
  if (!l.w8.empty()) {
    kernels::linearInt8(x, rows, l.w8, l.bias(), y, accumulate, gelu);
  } else if (!l.w16.empty()) {
    kernels::linearHalf(x, rows, l.in, l.w16.data(), l.bias(), l.out, y, accumulate, gelu);
  } else {
    kernels::linear(x, rows, l.in, l.w.data(), l.bias(), l.out, y, accumulate);
    if (gelu) kernels::gelu(y, static_cast<size_t>(rows) * l.out);
  }
}

template <typename T>
void allocate(const ModelConfig& c, T& caches) {
  const size_t ctx = c.maxTargetPositions;
  const size_t d = c.dModel;
  const size_t source = c.maxSourcePositions;
  using Value = typename decltype(caches.keys)::value_type::value_type;
  caches.keys.assign(c.decoderLayers, std::vector<Value>(ctx * d));
  caches.values.assign(c.decoderLayers, std::vector<Value>(ctx * d));
  caches.crossKeys.assign(c.decoderLayers, std::vector<Value>(source * d));
  caches.crossValues.assign(c.decoderLayers, std::vector<Value>(source * d));
}

}  // namespace

Decoder::Decoder(const Weights& weights)
    : weights_(weights), halfCaches_(weights.precision != Precision::kF32) {
  blas::initialize();
  const ModelConfig& c = weights.config;
  const size_t ctx = c.maxTargetPositions;
  const size_t d = c.dModel;
  if (halfCaches_) {
    allocate(c, half_);
  } else {
    allocate(c, full_);
  }
  x_.resize(ctx * d);
  h_.resize(ctx * d);
  q_.resize(ctx * d);
  k_.resize(ctx * d);
  v_.resize(ctx * d);
  attn_.resize(ctx * d);
  ffn_.resize(ctx * c.decoderFfn);
  row_.resize(d);
}

void Decoder::setAudio(const float* encoderOut) {
  if (halfCaches_) {
    setAudio(encoderOut, half_);
  } else {
    setAudio(encoderOut, full_);
  }
}

template <typename T>
void Decoder::setAudio(const float* encoderOut, Caches<T>& caches) {
  const ModelConfig& c = weights_.config;
  const int heads = c.decoderHeads, headDim = c.dModel / heads;
  cross_.resize(static_cast<size_t>(c.maxSourcePositions) * c.dModel);
  for (int l = 0; l < c.decoderLayers; ++l) {
    const DecoderLayer& layer = weights_.decoder[l];
    for (const auto& [weights, to] : {std::pair{&layer.crossK, &caches.crossKeys[l]},
                                      std::pair{&layer.crossV, &caches.crossValues[l]}}) {
      if (!weights->packed.empty()) {
        weights->packed.apply(encoderOut, c.maxSourcePositions, weights->bias(), cross_.data());
      } else {
        kernels::linear(encoderOut, c.maxSourcePositions, c.dModel, weights->w.data(),
                        weights->bias(), c.dModel, cross_.data());
      }
      kernels::storeHeads(cross_.data(), c.maxSourcePositions, heads, headDim, to->data(),
                          static_cast<size_t>(c.maxSourcePositions) * headDim, 0);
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
    if (!weights_.tokenEmbedding8.empty()) {
      kernels::int8Row(weights_.tokenEmbedding8, token, x);
      for (int j = 0; j < d; ++j) x[j] = x[j] * embedScale + p[j];
    } else if (!weights_.tokenEmbedding16.empty()) {
      kernels::interleavedHalfRow(weights_.tokenEmbedding16.data(), d, token, x);
      for (int j = 0; j < d; ++j) x[j] = x[j] * embedScale + p[j];
    } else {
      const float* e = weights_.tokenEmbedding.data() + static_cast<size_t>(token) * d;
      for (int j = 0; j < d; ++j) x[j] = e[j] * embedScale + p[j];
    }
  }
  if (halfCaches_) {
    layers(n, half_);
  } else {
    layers(n, full_);
  }
  length_ += n;
  for (size_t j = 0; j < rows.size(); ++j) {
    const int r = rows[j];
    if (r < 0 || r >= n) throw std::out_of_range("logit row out of range");
    kernels::layerNorm(x_.data() + static_cast<size_t>(r) * d, row_.data(), 1, d,
                       weights_.decoderNorm.gamma.data(), weights_.decoderNorm.beta.data());
    float* out = logits + j * static_cast<size_t>(c.vocabSize);
    const bool own = weights_.separateOutput();
    const auto& w8 = own ? weights_.outputProjection8 : weights_.tokenEmbedding8;
    const auto& w16 = own ? weights_.outputProjection16 : weights_.tokenEmbedding16;
    const auto& w32 = own ? weights_.outputProjection : weights_.tokenEmbedding;
    if (!w8.empty()) {
      kernels::linearInt8(row_.data(), 1, w8, nullptr, out);
    } else if (!w16.empty()) {
      kernels::linearHalf(row_.data(), 1, d, w16.data(), nullptr, c.vocabSize, out);
    } else {
      kernels::linear(row_.data(), 1, d, w32.data(), nullptr, c.vocabSize, out);
    }
  }
}

template <typename T>
void Decoder::layers(int n, Caches<T>& caches) {
  const ModelConfig& c = weights_.config;
  const int d = c.dModel;
  const int heads = c.decoderHeads;
  const int headDim = d / heads;
  for (int l = 0; l < c.decoderLayers; ++l) {
    const DecoderLayer& layer = weights_.decoder[l];
    const size_t selfStride = static_cast<size_t>(c.maxTargetPositions) * headDim;
    const size_t crossStride = static_cast<size_t>(c.maxSourcePositions) * headDim;

    kernels::layerNorm(x_.data(), h_.data(), n, d, layer.selfNorm.gamma.data(),
                       layer.selfNorm.beta.data());
    if (!layer.q.w8.empty() && !layer.k.w8.empty() && !layer.v.w8.empty()) {
      const kernels::Int8Projection qkv[3] = {{&layer.q.w8, layer.q.bias(), q_.data()},
                                              {&layer.k.w8, layer.k.bias(), k_.data()},
                                              {&layer.v.w8, layer.v.bias(), v_.data()}};
      kernels::linearInt8Many(h_.data(), n, qkv);
    } else if (!layer.q.w16.empty() && !layer.k.w16.empty() && !layer.v.w16.empty()) {
      const kernels::HalfProjection qkv[3] = {{layer.q.w16.data(), layer.q.bias(), d, q_.data()},
                                              {layer.k.w16.data(), layer.k.bias(), d, k_.data()},
                                              {layer.v.w16.data(), layer.v.bias(), d, v_.data()}};
      kernels::linearHalfMany(h_.data(), n, d, qkv);
    } else {
      project(h_.data(), n, layer.q, q_.data());
      project(h_.data(), n, layer.k, k_.data());
      project(h_.data(), n, layer.v, v_.data());
    }
    kernels::storeHeads(k_.data(), n, heads, headDim, caches.keys[l].data(), selfStride, length_);
    kernels::storeHeads(v_.data(), n, heads, headDim, caches.values[l].data(), selfStride, length_);
    kernels::attendCached(q_.data(), d, n, caches.keys[l].data(), caches.values[l].data(),
                          selfStride, length_ + n, heads, headDim, length_, attn_.data(), d);
    project(attn_.data(), n, layer.o, x_.data(), true);

    kernels::layerNorm(x_.data(), h_.data(), n, d, layer.crossNorm.gamma.data(),
                       layer.crossNorm.beta.data());
    project(h_.data(), n, layer.crossQ, q_.data());
    kernels::attendCached(q_.data(), d, n, caches.crossKeys[l].data(), caches.crossValues[l].data(),
                          crossStride, c.maxSourcePositions, heads, headDim, -1, attn_.data(), d);
    project(attn_.data(), n, layer.crossO, x_.data(), true);

    kernels::layerNorm(x_.data(), h_.data(), n, d, layer.mlpNorm.gamma.data(),
                       layer.mlpNorm.beta.data());
    project(h_.data(), n, layer.fc1, ffn_.data(), false, true);
    project(ffn_.data(), n, layer.fc2, x_.data(), true);
  }
}

}  // namespace vocanta::whisper
