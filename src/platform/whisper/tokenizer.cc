#include "platform/whisper/tokenizer.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vocanta::whisper {
namespace {

// The byte-level BPE alphabet: printable bytes stand for themselves, the other 68 bytes are
// shifted to code points 256 and up, in byte order.
const std::array<int, 256>& byteToUnicode() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t;
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      t[b] = printable ? b : 256 + shifted++;
    }
    return t;
  }();
  return table;
}

// Its inverse.
const std::array<int, 512>& unicodeToByte() {
  static const std::array<int, 512> table = [] {
    std::array<int, 512> t;
    t.fill(-1);
    for (int b = 0; b < 256; ++b) t[byteToUnicode()[b]] = b;
    return t;
  }();
  return table;
}

// Byte-level piece (UTF-8 of mapped code points) -> raw bytes; nullopt if not byte-level.
std::optional<std::string> pieceBytes(const std::string& piece) {
  std::string bytes;
  const auto& table = unicodeToByte();
  for (size_t i = 0; i < piece.size();) {
    const auto c = static_cast<unsigned char>(piece[i]);
    int cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < piece.size()) {
      cp = (c & 0x1F) << 6 | (static_cast<unsigned char>(piece[i + 1]) & 0x3F);
      i += 2;
    } else {
      return std::nullopt;
    }
    if (cp >= 512 || table[cp] < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(table[cp]));
  }
  return bytes;
}

void setPiece(std::vector<std::string>& pieces, std::vector<bool>& special, int id,
              std::string bytes, bool isSpecial, int vocabSize) {
  if (id < 0 || id >= vocabSize) {
    throw std::runtime_error("bad tokenizer: token id " + std::to_string(id) +
                             " lies outside the vocabulary of " + std::to_string(vocabSize));
  }
  if (static_cast<size_t>(id) >= pieces.size()) {
    pieces.resize(id + 1);
    special.resize(id + 1, false);
  }
  pieces[id] = std::move(bytes);
  special[id] = isSpecial;
}

}  // namespace

std::string byteLevel(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    const int cp = byteToUnicode()[b];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string validUtf8(const std::string& bytes, bool dropIncompleteTail) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    int length = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    if (length == 0 || (length == 2 && c < 0xC2) || (length == 4 && c > 0xF4)) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t have = 1;
    while (have < static_cast<size_t>(length) && i + have < bytes.size() &&
           (static_cast<unsigned char>(bytes[i + have]) & 0xC0) == 0x80) {
      ++have;
    }
    if (have == static_cast<size_t>(length)) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1 < bytes.size() ? i + 1 : i]);
      const bool overlong =
          (length == 3 && c == 0xE0 && c1 < 0xA0) || (length == 4 && c == 0xF0 && c1 < 0x90);
      const bool surrogate = length == 3 && c == 0xED && c1 >= 0xA0;
      const bool tooLarge = length == 4 && c == 0xF4 && c1 >= 0x90;
      if (overlong || surrogate || tooLarge) {
        out += kReplacement;
        ++i;
        continue;
      }
      out.append(bytes, i, length);
      i += length;
    } else if (i + have == bytes.size() && dropIncompleteTail) {
      break;
    } else {
      out += kReplacement;
      i += have;
    }
  }
  return out;
}

Tokenizer Tokenizer::fromTables(const std::unordered_map<std::string, int>& vocab,
                                const std::vector<Added>& added, int vocabSize) {
  Tokenizer t;
  for (const auto& [piece, id] : vocab) {
    auto bytes = pieceBytes(piece);
    setPiece(t.pieces_, t.special_, id, bytes ? *bytes : piece, false, vocabSize);
    t.byText_.emplace(piece, id);
  }
  for (const auto& a : added) {
    setPiece(t.pieces_, t.special_, a.id, a.content, a.special, vocabSize);
    t.byText_[a.content] = a.id;
  }
  return t;
}

Tokenizer Tokenizer::load(const std::filesystem::path& folder, int vocabSize) {
  std::unordered_map<std::string, int> vocab;
  std::vector<Added> added;
  const auto tokenizerJson = folder / "tokenizer.json";
  auto readVocab = [&](const nlohmann::json& table, const std::string& source) {
    if (!table.is_object()) throw std::runtime_error("bad model file " + source + ": no vocab");
    for (const auto& [piece, id] : table.items()) {
      if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() >= vocabSize) {
        throw std::runtime_error("bad model file " + source + ": token id outside the vocabulary");
      }
      vocab.emplace(piece, id.get<int>());
    }
  };
  auto readAdded = [&](const nlohmann::json& list, const std::string& source) {
    if (!list.is_array())
      throw std::runtime_error("bad model file " + source + ": bad added tokens");
    for (const auto& a : list) {
      if (!a.is_object() || !a.contains("id") || !a["id"].is_number_integer() ||
          !a.contains("content") || !a["content"].is_string()) {
        throw std::runtime_error("bad model file " + source + ": bad added token");
      }
      const int64_t id = a["id"].get<int64_t>();
      if (id < 0 || id >= vocabSize) {
        throw std::runtime_error("bad model file " + source + ": token id outside the vocabulary");
      }
      const bool special = a.contains("special") && a["special"].is_boolean() && a["special"];
      added.push_back({static_cast<int>(id), a["content"].get<std::string>(), special});
    }
  };
  try {
    if (std::filesystem::exists(tokenizerJson)) {
      const auto json = readJsonFile(tokenizerJson, kTokenizerJsonLimits);
      const std::string source = tokenizerJson.string();
      if (!json.is_object() || !json.contains("model") || !json["model"].contains("vocab")) {
        throw std::runtime_error("bad model file " + source + ": no model vocabulary");
      }
      readVocab(json["model"]["vocab"], source);
      if (json.contains("added_tokens")) readAdded(json["added_tokens"], source);
    } else {
      const auto vocabJson = folder / "vocab.json";
      readVocab(readJsonFile(vocabJson, kVocabJsonLimits), vocabJson.string());
      const auto addedJson = folder / "added_tokens.json";
      if (std::filesystem::exists(addedJson)) {
        // {"<|endoftext|>": 50257, ...}: all of them are the tokenizer's special tokens.
        const auto json = readJsonFile(addedJson, kVocabJsonLimits);
        if (!json.is_object()) throw std::runtime_error("bad model file " + addedJson.string());
        for (const auto& [content, id] : json.items()) {
          if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() >= vocabSize) {
            throw std::runtime_error("bad model file " + addedJson.string() +
                                     ": token id outside the vocabulary");
          }
          const bool timestamp = content.size() > 4 && content[2] >= '0' && content[2] <= '9';
          added.push_back({id.get<int>(), content, !timestamp});
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("bad tokenizer in " + folder.string() + ": " + e.what());
  }
  return fromTables(vocab, added, vocabSize);
}

std::string Tokenizer::decode(std::span<const int> ids, bool skipSpecial, bool partial) const {
  return validUtf8(rawBytes(ids, skipSpecial), partial);
}

std::string Tokenizer::rawBytes(std::span<const int> ids, bool skipSpecial) const {
  std::string bytes;
  for (int id : ids) {
    if (id < 0 || id >= size()) continue;
    if (skipSpecial && special_[id]) continue;
    bytes += pieces_[id];
  }
  return bytes;
}

std::vector<std::string> Tokenizer::decodeRuns(const std::vector<std::vector<int>>& runs,
                                               bool skipSpecial) const {
  std::vector<std::string> texts;
  std::string carried;
  for (const auto& run : runs) {
    std::string bytes = carried + rawBytes(run, skipSpecial);
    carried.clear();
    // An unfinished character at the end: its lead byte within the last three bytes, its
    // continuation bytes missing.
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const size_t length = (c & 0xE0) == 0xC0   ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 1;
      if (length > back) {
        carried = bytes.substr(bytes.size() - back);
        bytes.resize(bytes.size() - back);
      }
      break;
    }
    texts.push_back(validUtf8(bytes, false));
  }
  return texts;
}

std::optional<int> Tokenizer::find(const std::string& token) const {
  auto it = byText_.find(token);
  if (it == byText_.end()) return std::nullopt;
  return it->second;
}

bool Tokenizer::isSpecial(int id) const { return id >= 0 && id < size() && special_[id]; }

std::optional<int> SpecialTokens::languageToken(const std::string& code) const {
  for (const auto& [c, id] : languages) {
    if (c == code) return id;
  }
  return std::nullopt;
}

std::string SpecialTokens::languageCode(int id) const {
  for (const auto& [c, i] : languages) {
    if (i == id) return c;
  }
  return "";
}

SpecialTokens findSpecialTokens(const Tokenizer& tokenizer, const GenerationConfig& generation,
                                int vocabSize) {
  SpecialTokens s;
  auto token = [&](const char* text) { return tokenizer.find(text).value_or(-1); };
  auto either = [](int a, int b) { return a >= 0 ? a : b; };
  s.eot = either(generation.eosTokenId, token("<|endoftext|>"));
  s.sot = either(generation.decoderStartTokenId, token("<|startoftranscript|>"));
  auto task = [&](const char* name, const char* text) {
    auto it = generation.taskToId.find(name);
    return it != generation.taskToId.end() ? it->second : token(text);
  };
  s.transcribe = task("transcribe", "<|transcribe|>");
  s.translate = task("translate", "<|translate|>");
  s.startOfLm = token("<|startoflm|>");
  s.startOfPrev = either(generation.prevSotTokenId, token("<|startofprev|>"));
  s.noSpeech = either(token("<|nospeech|>"), token("<|nocaptions|>"));
  s.noTimestamps = either(generation.noTimestampsTokenId, token("<|notimestamps|>"));
  s.timestampBegin = token("<|0.00|>");
  if (s.timestampBegin < 0 && s.noTimestamps >= 0) s.timestampBegin = s.noTimestamps + 1;

  std::map<int, std::string> languages;
  auto addLanguage = [&](const std::string& text, int id) {
    if (text.size() > 4 && text.starts_with("<|") && text.ends_with("|>")) {
      languages[id] = text.substr(2, text.size() - 4);
    }
  };
  for (const auto& [text, id] : generation.langToId) addLanguage(text, id);
  for (const auto& [id, code] : languages) s.languages.emplace_back(code, id);
  // The English-only checkpoints have one token less (51864) than the multilingual ones.
  s.multilingual = generation.isMultilingual.value_or(!s.languages.empty() || vocabSize > 51864);
  if (!s.multilingual) s.languages.clear();
  if (s.multilingual && s.languages.empty() && s.sot >= 0 && s.translate > s.sot) {
    // Without lang_to_id: the language tokens are those between the start of transcript and
    // the first task token, as in every published multilingual vocabulary.
    for (int id = s.sot + 1; id < std::min(s.translate, s.transcribe); ++id) {
      const std::string text = tokenizer.decode(std::span<const int>(&id, 1), false);
      addLanguage(text, id);
    }
    for (const auto& [id, code] : languages) s.languages.emplace_back(code, id);
  }

  auto require = [&](int id, const char* what) {
    if (id < 0 || id >= vocabSize) {
      throw std::runtime_error(std::string("the model files do not define the ") + what + " token");
    }
  };
  require(s.eot, "end-of-text");
  require(s.sot, "start-of-transcript");
  if (s.multilingual) require(s.transcribe, "transcribe");
  require(s.noTimestamps, "no-timestamps");
  require(s.timestampBegin, "first timestamp");
  for (const auto& [code, id] : s.languages) require(id, "language");
  return s;
}

}  // namespace vocanta::whisper
