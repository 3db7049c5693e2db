#include "platform/whisper/model.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/whisper/half.h"
#include "platform/whisper/half_linear.h"

namespace vocanta::whisper {
namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

size_t product(const std::vector<int64_t>& shape) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

// Visits every tensor of the layout; `Visit(name, shape)`.
template <typename Visit>
void forEachTensor(const ModelConfig& c, Visit&& visit) {
  const int64_t d = c.dModel;
  auto linear = [&](const std::string& prefix, int64_t out, int64_t in, bool bias) {
    visit(prefix + ".weight", std::vector<int64_t>{out, in});
    if (bias) visit(prefix + ".bias", std::vector<int64_t>{out});
  };
  auto norm = [&](const std::string& prefix) {
    visit(prefix + ".weight", std::vector<int64_t>{d});
    visit(prefix + ".bias", std::vector<int64_t>{d});
  };
  auto attention = [&](const std::string& prefix) {
    linear(prefix + ".k_proj", d, d, false);
    linear(prefix + ".v_proj", d, d, true);
    linear(prefix + ".q_proj", d, d, true);
    linear(prefix + ".out_proj", d, d, true);
  };
  visit("model.encoder.conv1.weight", std::vector<int64_t>{d, c.numMelBins, 3});
  visit("model.encoder.conv1.bias", std::vector<int64_t>{d});
  visit("model.encoder.conv2.weight", std::vector<int64_t>{d, d, 3});
  visit("model.encoder.conv2.bias", std::vector<int64_t>{d});
  visit("model.encoder.embed_positions.weight", std::vector<int64_t>{c.maxSourcePositions, d});
  for (int i = 0; i < c.encoderLayers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    attention(p + ".self_attn");
    norm(p + ".self_attn_layer_norm");
    linear(p + ".fc1", c.encoderFfn, d, true);
    linear(p + ".fc2", d, c.encoderFfn, true);
    norm(p + ".final_layer_norm");
  }
  norm("model.encoder.layer_norm");
  visit("model.decoder.embed_tokens.weight", std::vector<int64_t>{c.vocabSize, d});
  visit("model.decoder.embed_positions.weight", std::vector<int64_t>{c.maxTargetPositions, d});
  for (int i = 0; i < c.decoderLayers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    attention(p + ".self_attn");
    norm(p + ".self_attn_layer_norm");
    attention(p + ".encoder_attn");
    norm(p + ".encoder_attn_layer_norm");
    linear(p + ".fc1", c.decoderFfn, d, true);
    linear(p + ".fc2", d, c.decoderFfn, true);
    norm(p + ".final_layer_norm");
  }
  norm("model.decoder.layer_norm");
}

}  // namespace

size_t Weights::parameterCount() const {
  size_t n = 0;
  forEachTensor(
      config, [&](const std::string&, const std::vector<int64_t>& shape) { n += product(shape); });
  // A checkpoint that stores its own output projection has one matrix more than the tied one.
  if (separateOutput()) n += static_cast<size_t>(config.vocabSize) * config.dModel;
  return n;
}

std::vector<std::pair<std::string, std::vector<int64_t>>> checkpointLayout(
    const ModelConfig& config) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> layout;
  forEachTensor(config, [&](const std::string& name, const std::vector<int64_t>& shape) {
    layout.emplace_back(name, shape);
  });
  return layout;
}

namespace {
bool toHalf(const float* values, int out, int in, std::vector<uint16_t>& packed);
bool packHalf(std::vector<float>& values, int out, int in, std::vector<uint16_t>& packed);
}  // namespace

Weights buildWeights(const ModelConfig& c, const TensorSource& source, bool halfDecoder,
                     std::optional<Precision> products, bool separateOutput) {
  Weights w;
  w.config = c;
  w.packed = products.has_value();
  if (products) w.precision = backend::resolve(*products);
  const int d = c.dModel;
  auto vec = [&](const std::string& name, std::vector<int64_t> shape) {
    std::vector<float> values(product(shape));
    source(name, shape, values.data());
    return values;
  };
  // Projection weights are widened one at a time into this buffer and kept only in their
  // stored form, so no single-precision copy of them stays allocated between tensors.
  std::vector<float> staging;
  enum class Use { kProduct, kStep };
  auto linear = [&](const std::string& name, int out, int in, bool bias, Use use,
                    std::vector<int64_t> shape = {}) {
    Linear l;
    l.in = in;
    l.out = out;
    const size_t n = static_cast<size_t>(out) * in;
    staging.resize(n);
    source(name + ".weight", shape.empty() ? std::vector<int64_t>{out, in} : shape, staging.data());
    if (use == Use::kProduct && w.packed) {
      l.packed = PackedLinear::pack(staging.data(), out, in, w.precision);
    } else if (w.packed && w.precision == Precision::kInt8) {
      l.w8 = kernels::quantizeInt8(staging.data(), out, in);
    } else if (use != Use::kStep || !halfDecoder || !toHalf(staging.data(), out, in, l.w16)) {
      l.w.assign(staging.begin(), staging.end());
    }
    if (bias) l.b = vec(name + ".bias", {out});
    return l;
  };
  auto norm = [&](const std::string& prefix) {
    return Norm{vec(prefix + ".weight", {d}), vec(prefix + ".bias", {d})};
  };
  // The token embedding first: its single-precision copy (the largest tensor) is then gone
  // before the other weights are allocated, which keeps the peak of loading low.
  w.tokenEmbedding = vec("model.decoder.embed_tokens.weight", {c.vocabSize, d});
  if (w.packed && w.precision == Precision::kInt8) {
    w.tokenEmbedding8 = kernels::quantizeInt8(w.tokenEmbedding.data(), c.vocabSize, d);
    // (Assigning {} would keep the capacity: it is the empty initializer list.)
    std::vector<float>().swap(w.tokenEmbedding);
  } else if (halfDecoder) {
    packHalf(w.tokenEmbedding, c.vocabSize, d, w.tokenEmbedding16);
  }
  w.conv1 =
      linear("model.encoder.conv1", d, c.numMelBins * 3, true, Use::kProduct, {d, c.numMelBins, 3});
  w.conv2 = linear("model.encoder.conv2", d, d * 3, true, Use::kProduct, {d, d, 3});
  w.encoderPositions = vec("model.encoder.embed_positions.weight", {c.maxSourcePositions, d});
  for (int i = 0; i < c.encoderLayers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    EncoderLayer layer;
    layer.k = linear(p + ".self_attn.k_proj", d, d, false, Use::kProduct);
    layer.v = linear(p + ".self_attn.v_proj", d, d, true, Use::kProduct);
    layer.q = linear(p + ".self_attn.q_proj", d, d, true, Use::kProduct);
    layer.o = linear(p + ".self_attn.out_proj", d, d, true, Use::kProduct);
    layer.attnNorm = norm(p + ".self_attn_layer_norm");
    layer.fc1 = linear(p + ".fc1", c.encoderFfn, d, true, Use::kProduct);
    layer.fc2 = linear(p + ".fc2", d, c.encoderFfn, true, Use::kProduct);
    layer.mlpNorm = norm(p + ".final_layer_norm");
    w.encoder.push_back(std::move(layer));
  }
  w.encoderNorm = norm("model.encoder.layer_norm");
  std::vector<float>().swap(staging);
  w.decoderPositions = vec("model.decoder.embed_positions.weight", {c.maxTargetPositions, d});
  for (int i = 0; i < c.decoderLayers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    DecoderLayer layer;
    layer.k = linear(p + ".self_attn.k_proj", d, d, false, Use::kStep);
    layer.v = linear(p + ".self_attn.v_proj", d, d, true, Use::kStep);
    layer.q = linear(p + ".self_attn.q_proj", d, d, true, Use::kStep);
    layer.o = linear(p + ".self_attn.out_proj", d, d, true, Use::kStep);
    layer.selfNorm = norm(p + ".self_attn_layer_norm");
    layer.crossK = linear(p + ".encoder_attn.k_proj", d, d, false, Use::kProduct);
    layer.crossV = linear(p + ".encoder_attn.v_proj", d, d, true, Use::kProduct);
    layer.crossQ = linear(p + ".encoder_attn.q_proj", d, d, true, Use::kStep);
    layer.crossO = linear(p + ".encoder_attn.out_proj", d, d, true, Use::kStep);
    layer.crossNorm = norm(p + ".encoder_attn_layer_norm");
    layer.fc1 = linear(p + ".fc1", c.decoderFfn, d, true, Use::kStep);
    layer.fc2 = linear(p + ".fc2", d, c.decoderFfn, true, Use::kStep);
    layer.mlpNorm = norm(p + ".final_layer_norm");
    w.decoder.push_back(std::move(layer));
  }
  w.decoderNorm = norm("model.decoder.layer_norm");
  if (separateOutput) {
    w.outputProjection = vec(kOutputProjection, {c.vocabSize, d});
    if (w.packed && w.precision == Precision::kInt8) {
      w.outputProjection8 = kernels::quantizeInt8(w.outputProjection.data(), c.vocabSize, d);
      std::vector<float>().swap(w.outputProjection);
    } else if (halfDecoder) {
      packHalf(w.outputProjection, c.vocabSize, d, w.outputProjection16);
    }
  }
  // Loading freed many large temporaries (each tensor's float copy, 8-bit copies before their
  // reorder) between long-lived allocations; hand the free pages back to the system rather than
  // keep them in the heap for the rest of the process.
  malloc_trim(0);
  return w;
}

void checkLayout(const ModelConfig& config, const SafetensorsFile& file) {
  auto layout = checkpointLayout(config);
  if (file.find(kOutputProjection) != nullptr) {
    layout.emplace_back(kOutputProjection, std::vector<int64_t>{config.vocabSize, config.dModel});
  }
  for (const auto& [name, shape] : layout) {
    const TensorView* view = file.find(name);
    if (view == nullptr) {
      throw std::runtime_error("bad weights file " + file.path().string() + ": missing tensor " +
                               name);
    }
    if (view->shape != shape) {
      throw std::runtime_error("bad weights file " + file.path().string() + ": tensor " + name +
                               " has shape " + shapeText(view->shape) + ", expected " +
                               shapeText(shape));
    }
  }
}

TensorSource fileSource(const SafetensorsFile& file) {
  return [&file](const std::string& name, const std::vector<int64_t>& shape, float* out) {
    const TensorView* view = file.find(name);
    if (view == nullptr) {
      throw std::runtime_error("bad weights file " + file.path().string() + ": missing tensor " +
                               name);
    }
    if (view->shape != shape) {
      throw std::runtime_error("bad weights file " + file.path().string() + ": tensor " + name +
                               " has shape " + shapeText(view->shape) + ", expected " +
                               shapeText(shape));
    }
    view->toFloat(out);
    file.release(*view);
  };
}

namespace {

// Half floats of values [out][in] in the products' interleaved layout, when every value is
// exact in half precision. Rows are converted one at a time straight into that layout, so no
// second copy of the tensor is held while loading.
bool toHalf(const float* values, int out, int in, std::vector<uint16_t>& packed) {
  std::vector<uint16_t> result(kernels::interleavedHalfSize(out, in), 0);
  std::vector<uint16_t> half(in);
  std::vector<float> back(in);
  for (int o = 0; o < out; ++o) {
    const float* row = values + static_cast<size_t>(o) * in;
    floatToHalf(row, half.data(), in);
    halfToFloat(half.data(), back.data(), in);
    for (int i = 0; i < in; ++i) {
      if (back[i] != row[i]) return false;
    }
    kernels::storeInterleavedHalfRow(result.data(), in, o, half.data());
  }
  packed = std::move(result);
  return true;
}

bool packHalf(std::vector<float>& values, int out, int in, std::vector<uint16_t>& packed) {
  if (!toHalf(values.data(), out, in, packed)) return false;
  values.clear();
  values.shrink_to_fit();
  return true;
}

}  // namespace

void packDecoderHalf(Weights& weights) {
  for (DecoderLayer& layer : weights.decoder) {
    for (Linear* l : {&layer.q, &layer.k, &layer.v, &layer.o, &layer.crossQ, &layer.crossO,
                      &layer.fc1, &layer.fc2}) {
      packHalf(l->w, l->out, l->in, l->w16);
    }
  }
  packHalf(weights.tokenEmbedding, weights.config.vocabSize, weights.config.dModel,
           weights.tokenEmbedding16);
}

}  // namespace vocanta::whisper
