#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocanta::whisper {

// Shapes from a checkpoint's config.json (transformers' WhisperConfig keys).
struct ModelConfig {
  int dModel = 0;
  int encoderLayers = 0;
  int encoderHeads = 0;
  int encoderFfn = 0;
  int decoderLayers = 0;
  int decoderHeads = 0;
  int decoderFfn = 0;
  int numMelBins = 0;
  int vocabSize = 0;
  int maxSourcePositions = 0;  // encoder frames after the stride-2 convolution
  int maxTargetPositions = 0;  // decoder token context
  bool scaleEmbedding = false;
};

// preprocessor_config.json (transformers' WhisperFeatureExtractor keys).
struct AudioConfig {
  int featureSize = 80;
  int samplingRate = 16000;
  int hopLength = 160;
  int nFft = 400;
  int chunkLength = 30;
  int nSamples = 480000;
  int nbMaxFrames = 3000;
};

// generation_config.json: the token ids and lists the decoding loop uses.
struct GenerationConfig {
  std::optional<bool> isMultilingual;  // absent: multilingual when lang_to_id names languages
  std::vector<int> suppressTokens;
  std::vector<int> beginSuppressTokens;
  std::map<std::string, int> langToId;  // "<|en|>" -> id
  std::map<std::string, int> taskToId;  // "transcribe" -> id
  int decoderStartTokenId = -1;
  int eosTokenId = -1;
  int noTimestampsTokenId = -1;
  int prevSotTokenId = -1;
  int maxLength = 0;
  // Cross-attention heads that follow the alignment, as (decoder layer, head).
  std::vector<std::pair<int, int>> alignmentHeads;
};

// What one JSON file of a model folder may cost: its size on disk and how deeply its arrays
// and objects nest. Each is several times what the published checkpoints hold, and both are
// checked before the document is built, so a hostile file is refused at the price of reading
// it, never of a large tree in memory.
struct JsonLimits {
  uint64_t maxBytes;
  int maxDepth;
};
// config.json, generation_config.json, preprocessor_config.json (its mel filters: 185 KB).
inline constexpr JsonLimits kConfigJsonLimits{1u << 20, 8};
// tokenizer.json (2.7 MB, depth 5 in the published checkpoints).
inline constexpr JsonLimits kTokenizerJsonLimits{8u << 20, 12};
// vocab.json and added_tokens.json (1 MB and 35 KB, flat objects).
inline constexpr JsonLimits kVocabJsonLimits{4u << 20, 4};

// How deeply arrays and objects nest in JSON text, found without building it (strings are
// skipped; text that is not JSON still gives a number).
int jsonDepth(std::string_view text);

// Each throws std::runtime_error naming the file and the key on a missing or malformed value.
// readJsonFile also refuses a file over `limits` (size or nesting).
nlohmann::json readJsonFile(const std::filesystem::path& path, const JsonLimits& limits);
ModelConfig parseModelConfig(const nlohmann::json& json, const std::string& source);
AudioConfig parseAudioConfig(const nlohmann::json& json, const std::string& source);
GenerationConfig parseGenerationConfig(const nlohmann::json& json, const std::string& source);
// Throws std::runtime_error when generation_config.json does not fit the checkpoint's shape:
// token ids outside the vocabulary, alignment heads outside the decoder, or a maximum length
// beyond the decoder's positional table.
void checkGenerationConfig(const GenerationConfig& generation, const ModelConfig& model,
                           const std::string& source);

}  // namespace vocanta::whisper
