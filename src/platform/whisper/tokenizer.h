#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/whisper/config.h"

namespace vocanta::whisper {

// Byte-level BPE detokenizer. Reads tokenizer.json ("model.vocab" and "added_tokens") or, when
// that file is absent, vocab.json with added_tokens.json. Every id must lie below `vocabSize`
// (the checkpoint's): a file naming a larger one is refused, so the tables never grow past the
// vocabulary.
class Tokenizer {
 public:
  static Tokenizer load(const std::filesystem::path& folder, int vocabSize);
  // From an id -> token table: byte-level pieces and added tokens (special or not).
  struct Added {
    int id;
    std::string content;
    bool special;
  };
  static Tokenizer fromTables(const std::unordered_map<std::string, int>& vocab,
                              const std::vector<Added>& added, int vocabSize = 1 << 24);

  // Bytes of the tokens joined, as valid UTF-8 (broken sequences become U+FFFD). With
  // `skipSpecial`, special added tokens contribute nothing. With `partial`, an incomplete
  // UTF-8 sequence at the very end is dropped instead of replaced (its bytes may follow).
  std::string decode(std::span<const int> ids, bool skipSpecial, bool partial = false) const;
  // Texts of consecutive runs of tokens (the segments of one window), each decoded as above;
  // a character whose bytes a run boundary splits belongs whole to the later run, so neither
  // shows a broken character. Bytes of a character the last run leaves unfinished are dropped.
  std::vector<std::string> decodeRuns(const std::vector<std::vector<int>>& runs,
                                      bool skipSpecial) const;
  std::optional<int> find(const std::string& token) const;
  bool isSpecial(int id) const;
  int size() const { return static_cast<int>(pieces_.size()); }

 private:
  std::string rawBytes(std::span<const int> ids, bool skipSpecial) const;

  std::vector<std::string> pieces_;  // raw bytes of each id
  std::vector<bool> special_;
  std::unordered_map<std::string, int> byText_;
};

// Special token ids of a checkpoint, taken from generation_config.json and the tokenizer.
struct SpecialTokens {
  int eot = -1;
  int sot = -1;
  int transcribe = -1;
  int translate = -1;
  int startOfLm = -1;
  int startOfPrev = -1;
  int noSpeech = -1;
  int noTimestamps = -1;
  int timestampBegin = -1;
  // English-only checkpoints (".en") have no language or task tokens in their prompt and no
  // language detection: the prompt is the start of transcript alone.
  bool multilingual = true;
  std::vector<std::pair<std::string, int>> languages;  // code ("en") -> id, in id order

  std::optional<int> languageToken(const std::string& code) const;
  std::string languageCode(int id) const;
};

// Throws std::runtime_error when a required token (end of text, start of transcript,
// transcribe, no timestamps, the first timestamp) cannot be found.
SpecialTokens findSpecialTokens(const Tokenizer& tokenizer, const GenerationConfig& generation,
                                int vocabSize);

// The byte-level spelling of raw bytes (each byte as its stand-in code point, UTF-8), as the
// vocabulary's pieces are written.
std::string byteLevel(const std::string& bytes);

// UTF-8 repair used by decode().
std::string validUtf8(const std::string& bytes, bool dropIncompleteTail);

}  // namespace vocanta::whisper
