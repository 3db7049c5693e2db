#include "platform/whisper/testing/synthetic.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "platform/whisper/model.h"
#include "platform/whisper/recognizer.h"
#include "platform/whisper/testing/random_weights.h"

namespace vocanta::whisper::synthetic {
namespace {

// Whisper's language codes in token order.
constexpr const char* kLanguages[] = {
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
constexpr int kTimestamps = 1501;

int configJsonVocabSize(const std::filesystem::path& folder) {
  return nlohmann::json::parse(std::ifstream(folder / "config.json"))["vocab_size"].get<int>();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string timestampText(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "<|%d.%02d|>", i / 50, (i % 50) * 2);
  return text;
}

}  // namespace

Vocabulary makeVocabulary(int vocabSize, int languages) {
  languages = std::min<int>(languages, std::size(kLanguages));
  const int specials = 1 + 1 + languages + 5 + 1 + kTimestamps;
  const int base = vocabSize - specials;
  if (base < 256) throw std::invalid_argument("vocabulary too small for the special tokens");
  Vocabulary v;
  std::vector<std::string> pieces;  // raw bytes
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  // Words of letter pairs, with and without a leading space, merged from existing pieces.
  const std::string letters = "etaoinshrdlucmfwypvbgkqjxz";
  uint64_t state = 88172645463325252ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::unordered_map<std::string, int> seen;
  for (int i = 0; i < 256; ++i) seen[pieces[i]] = i;
  while (static_cast<int>(pieces.size()) < base) {
    const std::string& left = pieces[next() % pieces.size()];
    const std::string right(1, letters[next() % letters.size()]);
    if (left.size() > 8 || !(left[0] == ' ' || std::isalpha(static_cast<unsigned char>(left[0])))) {
      continue;
    }
    const std::string joined = left + right;
    if (seen.count(joined)) continue;
    seen[joined] = static_cast<int>(pieces.size());
    v.merges.push_back(byteLevel(left) + " " + byteLevel(right));
    pieces.push_back(joined);
  }
  for (size_t i = 0; i < pieces.size(); ++i) v.vocab[byteLevel(pieces[i])] = static_cast<int>(i);

  int id = base;
  const int eot = id++;
  const int sot = id++;
  v.added.push_back({eot, "<|endoftext|>", true});
  v.added.push_back({sot, "<|startoftranscript|>", true});
  nlohmann::json langToId = nlohmann::json::object();
  for (int l = 0; l < languages; ++l) {
    const std::string text = std::string("<|") + kLanguages[l] + "|>";
    langToId[text] = id;
    v.added.push_back({id++, text, true});
  }
  const int translate = id++;
  const int transcribe = id++;
  v.added.push_back({translate, "<|translate|>", true});
  v.added.push_back({transcribe, "<|transcribe|>", true});
  v.added.push_back({id++, "<|startoflm|>", true});
  v.added.push_back({id++, "<|startofprev|>", true});
  v.added.push_back({id++, "<|nocaptions|>", true});
  const int noTimestamps = id++;
  v.added.push_back({noTimestamps, "<|notimestamps|>", true});
  for (int i = 0; i < kTimestamps; ++i) v.added.push_back({id++, timestampText(i), false});

  // A few punctuation-like pieces to suppress, as the real list does.
  nlohmann::json suppress = nlohmann::json::array();
  for (int b : {'"', '#', '(', ')', '*', '+', '/', ':', ';', '<', '=', '>', '@', '[', '\\'}) {
    suppress.push_back(b);
  }
  v.generationConfig = {
      {"decoder_start_token_id", sot},
      {"eos_token_id", eot},
      {"pad_token_id", eot},
      {"bos_token_id", eot},
      {"lang_to_id", langToId},
      {"task_to_id", {{"transcribe", transcribe}, {"translate", translate}}},
      {"no_timestamps_token_id", noTimestamps},
      {"suppress_tokens", suppress},
      {"begin_suppress_tokens", {static_cast<int>(' '), eot}},
      {"max_initial_timestamp_index", 50},
      {"max_length", 448},
      {"is_multilingual", true},
      {"forced_decoder_ids", {{1, nullptr}, {2, transcribe}}},
  };
  return v;
}

nlohmann::json configJson(const ModelConfig& c) {
  return {
      {"_name_or_path", "generated"},
      {"activation_dropout", 0.0},
      {"activation_function", "gelu"},
      {"architectures", {"WhisperForConditionalGeneration"}},
      {"attention_dropout", 0.0},
      {"d_model", c.dModel},
      {"decoder_attention_heads", c.decoderHeads},
      {"decoder_ffn_dim", c.decoderFfn},
      {"decoder_layers", c.decoderLayers},
      {"encoder_attention_heads", c.encoderHeads},
      {"encoder_ffn_dim", c.encoderFfn},
      {"encoder_layers", c.encoderLayers},
      {"max_source_positions", c.maxSourcePositions},
      {"max_target_positions", c.maxTargetPositions},
      {"model_type", "whisper"},
      {"num_hidden_layers", c.encoderLayers},
      {"num_mel_bins", c.numMelBins},
      {"scale_embedding", c.scaleEmbedding},
      {"torch_dtype", "float16"},
      {"use_cache", true},
      {"vocab_size", c.vocabSize},
  };
}

nlohmann::json preprocessorJson(int melBins) {
  return {
      {"chunk_length", 30},
      {"feature_extractor_type", "WhisperFeatureExtractor"},
      {"feature_size", melBins},
      {"hop_length", 160},
      {"n_fft", 400},
      {"n_samples", 480000},
      {"nb_max_frames", 3000},
      {"padding_side", "right"},
      {"padding_value", 0.0},
      {"processor_class", "WhisperProcessor"},
      {"return_attention_mask", false},
      {"sampling_rate", 16000},
  };
}

ModelConfig tinyConfig(int vocabSize) {
  ModelConfig c;
  c.dModel = 32;
  c.encoderLayers = 2;
  c.encoderHeads = 2;
  c.encoderFfn = 64;
  c.decoderLayers = 2;
  c.decoderHeads = 2;
  c.decoderFfn = 64;
  c.numMelBins = 80;
  c.vocabSize = vocabSize;
  c.maxSourcePositions = 1500;
  c.maxTargetPositions = 448;
  return c;
}

void writeCheckpoint(const std::filesystem::path& folder, const ModelConfig& config, DType dtype,
                     uint64_t seed, int languages) {
  std::filesystem::create_directories(folder);
  const Vocabulary v = makeVocabulary(config.vocabSize, languages);
  writeText(folder / "config.json", configJson(config).dump(2));
  // The published checkpoints generate at most 448 tokens, their whole positional table; a
  // shape with a shorter table generates no more than it holds.
  nlohmann::json generation = v.generationConfig;
  generation["max_length"] = std::min(448, config.maxTargetPositions);
  writeText(folder / "generation_config.json", generation.dump(2));
  writeText(folder / "preprocessor_config.json", preprocessorJson(config.numMelBins).dump(2));

  nlohmann::json added = nlohmann::json::array();
  nlohmann::json addedMap = nlohmann::json::object();
  for (const auto& a : v.added) {
    added.push_back({{"id", a.id},
                     {"content", a.content},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", a.special}});
    addedMap[a.content] = a.id;
  }
  nlohmann::json vocab(v.vocab);
  nlohmann::json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "ByteLevel"},
        {"add_prefix_space", false},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder",
       {{"type", "ByteLevel"},
        {"add_prefix_space", true},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", v.merges}}},
  };
  writeText(folder / "tokenizer.json", tokenizer.dump());
  writeText(folder / "vocab.json", vocab.dump());
  std::string merges = "#version: 0.2\n";
  for (const auto& m : v.merges) merges += m + "\n";
  writeText(folder / "merges.txt", merges);
  writeText(folder / "added_tokens.json", addedMap.dump(2));
  writeText(folder / "special_tokens_map.json", nlohmann::json{{"bos_token", "<|endoftext|>"},
                                                               {"eos_token", "<|endoftext|>"},
                                                               {"pad_token", "<|endoftext|>"},
                                                               {"unk_token", "<|endoftext|>"}}
                                                    .dump(2));
  writeText(folder / "tokenizer_config.json",
            nlohmann::json{{"tokenizer_class", "WhisperTokenizer"},
                           {"model_max_length", 1000000000000000019884624838656.0},
                           {"errors", "replace"}}
                .dump(2));
  writeText(folder / "normalizer.json", "{}");

  std::vector<NamedTensor> tensors;
  const TensorSource source = randomSource(seed);
  for (const auto& [name, shape] : checkpointLayout(config)) {
    NamedTensor t;
    t.name = name;
    t.dtype = dtype;
    t.shape = shape;
    size_t n = 1;
    for (auto d : shape) n *= static_cast<size_t>(d);
    t.values.resize(n);
    source(name, shape, t.values.data());
    tensors.push_back(std::move(t));
  }
  writeSafetensors(folder / "model.safetensors", tensors);
}

void makeEndless(const std::filesystem::path& folder) {
  const auto path = folder / "generation_config.json";
  nlohmann::json generation = nlohmann::json::parse(std::ifstream(path));
  auto& suppressed = generation["suppress_tokens"];
  suppressed.push_back(generation["eos_token_id"]);
  for (int byte = 0x80; byte <= 0xFF; ++byte) suppressed.push_back(byte);  // ids of byte pieces
  const int vocabSize = configJsonVocabSize(folder);
  const int afterOneSecond = generation["no_timestamps_token_id"].get<int>() + 1 + 51;
  for (int id = afterOneSecond; id < vocabSize; ++id) suppressed.push_back(id);
  writeText(path, generation.dump());
}

std::unique_ptr<Recognizer> randomRecognizer(const std::filesystem::path& configJson, uint64_t seed,
                                             int threads) {
  const ModelConfig config =
      parseModelConfig(readJsonFile(configJson, kConfigJsonLimits), configJson.string());
  const AudioConfig audio = parseAudioConfig(preprocessorJson(config.numMelBins), "generated");
  const Vocabulary vocabulary = makeVocabulary(config.vocabSize, 100);
  GenerationConfig generation = parseGenerationConfig(vocabulary.generationConfig, "generated");
  Tokenizer tokenizer = Tokenizer::fromTables(vocabulary.vocab, vocabulary.added, config.vocabSize);
  return Recognizer::fromParts(config, audio, std::move(generation), std::move(tokenizer),
                               randomSource(seed), configJson.string(), threads);
}

void writeEndlessCheckpoint(const std::filesystem::path& folder, uint64_t seed) {
  writeCheckpoint(folder, tinyConfig(), DType::kF16, seed);
  makeEndless(folder);
}

}  // namespace vocanta::whisper::synthetic
