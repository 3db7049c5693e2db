#include "platform/whisper/config.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vocanta::whisper {
namespace {

[[noreturn]] void fail(const std::string& source, const std::string& why) {
  throw std::runtime_error("bad model file " + source + ": " + why);
}

int positive(const nlohmann::json& json, const std::string& source, const char* key,
             int maximum = 1 << 24) {
  if (!json.contains(key) || !json[key].is_number_integer()) {
    fail(source, std::string("missing integer \"") + key + "\"");
  }
  const auto value = json[key].get<int64_t>();
  if (value <= 0 || value > maximum) fail(source, std::string("\"") + key + "\" out of range");
  return static_cast<int>(value);
}

int optionalPositive(const nlohmann::json& json, const std::string& source, const char* key,
                     int fallback) {
  return json.contains(key) && !json[key].is_null() ? positive(json, source, key) : fallback;
}

std::vector<int> idList(const nlohmann::json& json, const std::string& source, const char* key) {
  std::vector<int> ids;
  if (!json.contains(key) || json[key].is_null()) return ids;
  if (!json[key].is_array()) fail(source, std::string("\"") + key + "\" is not a list");
  for (const auto& v : json[key]) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > (1 << 24)) {
      fail(source, std::string("\"") + key + "\" holds a bad token id");
    }
    ids.push_back(v.get<int>());
  }
  return ids;
}

int optionalId(const nlohmann::json& json, const std::string& source, const char* key) {
  if (!json.contains(key) || json[key].is_null()) return -1;
  // eos_token_id may be a list in some generation configs; the first entry is the one.
  const auto& v = json[key].is_array() && !json[key].empty() ? json[key][0] : json[key];
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > (1 << 24)) {
    fail(source, std::string("bad ") + key);
  }
  return v.get<int>();
}

std::map<std::string, int> idMap(const nlohmann::json& json, const std::string& source,
                                 const char* key) {
  std::map<std::string, int> ids;
  if (!json.contains(key) || json[key].is_null()) return ids;
  if (!json[key].is_object()) fail(source, std::string("\"") + key + "\" is not an object");
  for (const auto& [name, v] : json[key].items()) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > (1 << 24)) {
      fail(source, std::string("\"") + key + "\" holds a bad token id");
    }
    ids[name] = v.get<int>();
  }
  return ids;
}

}  // namespace

nlohmann::json readJsonFile(const std::filesystem::path& path, const JsonLimits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing model file " + path.string());
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > limits.maxBytes) {
    throw std::runtime_error("bad model file " + path.string() + ": larger than " +
                             std::to_string(limits.maxBytes >> 20) + " MiB");
  }
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw std::runtime_error("cannot read model file " + path.string());
  }
  if (jsonDepth(text) > limits.maxDepth) {
    throw std::runtime_error("bad model file " + path.string() + ": nested more than " +
                             std::to_string(limits.maxDepth) + " levels deep");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("bad model file " + path.string() + ": not valid JSON");
  }
}

int jsonDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

ModelConfig parseModelConfig(const nlohmann::json& json, const std::string& source) {
  if (!json.is_object()) fail(source, "not a JSON object");
  ModelConfig c;
  c.dModel = positive(json, source, "d_model");
  c.encoderLayers = positive(json, source, "encoder_layers", 1024);
  c.encoderHeads = positive(json, source, "encoder_attention_heads", 1024);
  c.encoderFfn = positive(json, source, "encoder_ffn_dim");
  c.decoderLayers = positive(json, source, "decoder_layers", 1024);
  c.decoderHeads = positive(json, source, "decoder_attention_heads", 1024);
  c.decoderFfn = positive(json, source, "decoder_ffn_dim");
  c.numMelBins = positive(json, source, "num_mel_bins", 1024);
  c.vocabSize = positive(json, source, "vocab_size");
  c.maxSourcePositions = positive(json, source, "max_source_positions", 1 << 16);
  c.maxTargetPositions = positive(json, source, "max_target_positions", 1 << 16);
  if (json.contains("scale_embedding") && json["scale_embedding"].is_boolean()) {
    c.scaleEmbedding = json["scale_embedding"].get<bool>();
  }
  if (json.contains("activation_function") && json["activation_function"] != "gelu") {
    fail(source, "only the \"gelu\" activation is supported");
  }
  if (c.dModel % c.encoderHeads != 0 || c.dModel % c.decoderHeads != 0) {
    fail(source, "d_model is not a multiple of the attention heads");
  }
  return c;
}

AudioConfig parseAudioConfig(const nlohmann::json& json, const std::string& source) {
  if (!json.is_object()) fail(source, "not a JSON object");
  AudioConfig a;
  a.featureSize = positive(json, source, "feature_size", 1024);
  a.samplingRate = optionalPositive(json, source, "sampling_rate", 16000);
  a.hopLength = optionalPositive(json, source, "hop_length", 160);
  a.nFft = optionalPositive(json, source, "n_fft", 400);
  a.chunkLength = optionalPositive(json, source, "chunk_length", 30);
  a.nSamples = optionalPositive(json, source, "n_samples", a.chunkLength * a.samplingRate);
  a.nbMaxFrames = optionalPositive(json, source, "nb_max_frames", a.nSamples / a.hopLength);
  if (a.samplingRate != 16000) fail(source, "only 16 kHz models are supported");
  if (a.nSamples != a.chunkLength * a.samplingRate || a.nbMaxFrames * a.hopLength != a.nSamples) {
    fail(source, "window sizes disagree");
  }
  if (a.nFft < 2 || a.nFft > 8192) fail(source, "\"n_fft\" out of range");
  return a;
}

GenerationConfig parseGenerationConfig(const nlohmann::json& json, const std::string& source) {
  if (!json.is_object()) fail(source, "not a JSON object");
  GenerationConfig g;
  g.suppressTokens = idList(json, source, "suppress_tokens");
  g.beginSuppressTokens = idList(json, source, "begin_suppress_tokens");
  g.langToId = idMap(json, source, "lang_to_id");
  g.taskToId = idMap(json, source, "task_to_id");
  g.decoderStartTokenId = optionalId(json, source, "decoder_start_token_id");
  g.eosTokenId = optionalId(json, source, "eos_token_id");
  g.noTimestampsTokenId = optionalId(json, source, "no_timestamps_token_id");
  g.prevSotTokenId = optionalId(json, source, "prev_sot_token_id");
  if (json.contains("is_multilingual") && json["is_multilingual"].is_boolean()) {
    g.isMultilingual = json["is_multilingual"].get<bool>();
  }
  if (json.contains("alignment_heads") && !json["alignment_heads"].is_null()) {
    const auto& heads = json["alignment_heads"];
    if (!heads.is_array()) fail(source, "\"alignment_heads\" is not a list");
    for (const auto& pair : heads) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
          !pair[1].is_number_integer() || pair[0].get<int64_t>() < 0 ||
          pair[1].get<int64_t>() < 0 || pair[0].get<int64_t>() > 1024 ||
          pair[1].get<int64_t>() > 1024) {
        fail(source, "\"alignment_heads\" holds a bad (layer, head) pair");
      }
      g.alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
    }
  }
  if (json.contains("max_length") && !json["max_length"].is_null()) {
    if (!json["max_length"].is_number_integer() || json["max_length"].get<int64_t>() <= 0 ||
        json["max_length"].get<int64_t>() > (1 << 24)) {
      fail(source, "\"max_length\" out of range");
    }
    g.maxLength = json["max_length"].get<int>();
  }
  return g;
}

void checkGenerationConfig(const GenerationConfig& g, const ModelConfig& model,
                           const std::string& source) {
  auto inVocabulary = [&](int id) { return id < model.vocabSize; };
  for (const auto* list : {&g.suppressTokens, &g.beginSuppressTokens}) {
    for (int id : *list) {
      if (!inVocabulary(id)) fail(source, "a suppressed token lies outside the vocabulary");
    }
  }
  for (const auto* table : {&g.langToId, &g.taskToId}) {
    for (const auto& [name, id] : *table) {
      if (!inVocabulary(id)) fail(source, "token " + name + " lies outside the vocabulary");
    }
  }
  for (int id : {g.decoderStartTokenId, g.eosTokenId, g.noTimestampsTokenId, g.prevSotTokenId}) {
    if (!inVocabulary(id)) fail(source, "a special token lies outside the vocabulary");
  }
  for (const auto& [layer, head] : g.alignmentHeads) {
    if (layer >= model.decoderLayers || head >= model.decoderHeads) {
      fail(source, "an alignment head lies outside the decoder");
    }
  }
  if (g.maxLength > model.maxTargetPositions) {
    fail(source, "\"max_length\" exceeds the decoder's " +
                     std::to_string(model.maxTargetPositions) + " positions");
  }
}

}  // namespace vocanta::whisper
