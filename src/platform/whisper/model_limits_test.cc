// Hostile model folders: each is refused with a message naming the problem, before the file
// costs more than reading it (the limits of config.h and safetensors.cc).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/whisper/config.h"
#include "platform/whisper/model.h"
#include "platform/whisper/recognizer.h"
#include "platform/whisper/safetensors.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/temp_dir.h"

namespace vocanta::whisper {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The temporary stream is closed on return, so editJson can truncate and rewrite the same path.
// Malformed or missing input throws from parse.
nlohmann::json readJson(const fs::path& path) { return nlohmann::json::parse(std::ifstream(path)); }
void writeJson(const fs::path& path, const nlohmann::json& json) {
  std::ofstream(path, std::ios::trunc) << json.dump();
}
// Changes one detail of a good file and keeps the rest, so that the edit is the only thing for the
// loader to refuse.
void editJson(const fs::path& path, const std::function<void(nlohmann::json&)>& edit) {
  auto json = readJson(path);
  edit(json);
  writeJson(path, json);
}
// A JSON value nested `depth` arrays deep.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A safetensors file whose header is `header`, padded, followed by no data.
void writeHeader(const fs::path& path, const std::string& header, uint64_t declared = 0) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A nonzero `declared` replaces the true length, which lets a test announce a header far larger
  // than the bytes that follow.
  const uint64_t length = declared != 0 ? declared : header.size();
  char prefix[8];
  // Writes the length as eight little-endian bytes whatever the host's order: 300 (0x12c) becomes
  // 2c 01 and six zeros.
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  out.write(prefix, 8);
  out << header;
}

// Holds one good checkpoint for the whole suite, written once, and gives each case its own copy to
// damage. Tests must never change the "good" folder itself, since later copies come from it.
class ModelLimitsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, which is why the directory sits behind a static
  // pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    root_ = new vocanta::testing::TempDir();
    synthetic::writeCheckpoint(*root_ / "good", synthetic::tinyConfig(), DType::kF16, 3);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  fs::path copy() {
    const auto dir = *root_ / "hostile";
    // Clears the previous case's folder first: its damage would otherwise carry over, and fs::copy
    // without options reports an error for files that already exist.
    fs::remove_all(dir);
    fs::copy(*root_ / "good", dir);
    return dir;
  }
  static vocanta::testing::TempDir* root_;
};
vocanta::testing::TempDir* ModelLimitsTest::root_ = nullptr;

TEST_F(ModelLimitsTest, HostileFoldersAreRefusedBeforeTheyCostMemory) {
  // Valid ids run from 0 to vocab - 1, so vocab itself is the smallest id that must be refused.
  // The lambdas below capture it by value.
  const int vocab = synthetic::tinyConfig().vocabSize;
  // `damage` edits a fresh copy of the good folder, and `message` is the part of the error text
  // that must appear. Matching on the text shows that the intended limit was hit and not some
  // other failure.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* message;
  } cases[] = {
      // Regression: a deeply nested tokenizer.json of 50 MB held the service at 1.97 GB while it
      // was parsed, and 1.61 GB after the error.
      {"tokenizer.json nested deeply",
       [](auto& d) {
         std::ofstream(d / "tokenizer.json") << "{\"model\": " << nested(200000) << "}";
       },
       "nested more than 12 levels deep"},
      {"tokenizer.json too large",
       [](auto& d) {
         // 9 MiB of padding in otherwise valid JSON with a depth of 1, so the size limit is what
         // this case reaches.
         std::ofstream out(d / "tokenizer.json");
         out << "{\"pad\": \"" << std::string(9u << 20, 'x') << "\"}";
       },
       "larger than 8 MiB"},
      {"vocab.json nested",
       [](auto& d) {
         // With tokenizer.json gone, the vocabulary has to come from vocab.json, which is the file
         // under test here.
         fs::remove(d / "tokenizer.json");
         std::ofstream(d / "vocab.json") << "{\"a\": " << nested(100) << "}";
       },
       "nested more than 4 levels deep"},
      {"added_tokens.json too large",
       [](auto& d) {
         fs::remove(d / "tokenizer.json");
         // Leading spaces are legal in JSON, so the text is still a valid empty object and only
         // its 5 MiB are at fault.
         std::ofstream(d / "added_tokens.json") << std::string(5u << 20, ' ') << "{}";
       },
       "larger than 4 MiB"},
      {"config.json nested", [](auto& d) { std::ofstream(d / "config.json") << nested(64); },
       "nested more than 8 levels deep"},
      {"generation_config.json too large",
       [](auto& d) { std::ofstream(d / "generation_config.json") << std::string(2u << 20, ' '); },
       "larger than 1 MiB"},
      {"preprocessor_config.json nested",
       [](auto& d) { std::ofstream(d / "preprocessor_config.json") << nested(1000); },
       "nested more than 8 levels deep"},
      // Regression: one vocabulary id of 2^24 grew the id table to 2^24 entries (619 MB).
      {"vocabulary id far past the vocabulary",
       [](auto& d) {
         // The entry is well formed and only its id, 16777216, is out of range.
         editJson(d / "tokenizer.json", [](auto& j) { j["model"]["vocab"]["huge"] = 1 << 24; });
       },
       "token id outside the vocabulary"},
      {"added token id just past the vocabulary",
       [vocab](auto& d) {
         // Tests the exact boundary: the first id past the end, where an off-by-one comparison
         // would let it through.
         editJson(d / "tokenizer.json", [vocab](auto& j) {
           j["added_tokens"].push_back({{"id", vocab}, {"content", "<|x|>"}, {"special", true}});
         });
       },
       "token id outside the vocabulary"},
      {"added_tokens.json id past the vocabulary",
       [vocab](auto& d) {
         fs::remove(d / "tokenizer.json");
         editJson(d / "added_tokens.json", [vocab](auto& j) { j["<|x|>"] = vocab + 5; });
       },
       "token id outside the vocabulary"},
      {"suppressed token past the vocabulary",
       [vocab](auto& d) {
         editJson(d / "generation_config.json",
                  [vocab](auto& j) { j["suppress_tokens"].push_back(vocab); });
       },
       "a suppressed token lies outside the vocabulary"},
      {"language token past the vocabulary",
       [vocab](auto& d) {
         editJson(d / "generation_config.json",
                  [vocab](auto& j) { j["lang_to_id"]["<|xx|>"] = vocab + 1; });
       },
       "token <|xx|> lies outside the vocabulary"},
      {"decoder context beyond the positional table",
       [](auto& d) {
         // The limit named in the message is the 448 positions of the decoder, so 4096 is well
         // beyond it.
         editJson(d / "generation_config.json", [](auto& j) { j["max_length"] = 4096; });
       },
       "\"max_length\" exceeds the decoder's 448 positions"},
      {"alignment head outside the decoder",
       [](auto& d) {
         editJson(d / "generation_config.json", [](auto& j) {
           // The inner lists start with numbers, so the JSON library builds an array of pairs here
           // and not an object.
           j["alignment_heads"] = {{0, 1}, {7, 0}};
         });
       },
       "an alignment head lies outside the decoder"},
      // Regression: a 60 MB nested safetensors header peaked at 2.27 GB.
      {"safetensors header nested deeply",
       [](auto& d) { writeHeader(d / "model.safetensors", "{\"a\": " + nested(100000) + "}"); },
       "header is nested too deeply"},
      {"safetensors header too long",
       [](auto& d) {
         // Declares 17 MiB while only 1002 bytes of header follow, so the refusal has to rest on
         // the declared number.
         writeHeader(d / "model.safetensors", "{}" + std::string(1000, ' '), 17u << 20);
       },
       "header length is implausible"},
      {"separate output projection of the wrong shape",
       [](auto& d) {
         // The good file's tensors plus proj_out [vocab][d + 1].
         const auto config = synthetic::tinyConfig();
         std::vector<NamedTensor> tensors;
         // Takes names and shapes from the same layout the loader checks against, so every
         // required tensor is present and correct and only the extra one can be refused.
         for (const auto& [name, shape] : checkpointLayout(config)) {
           size_t n = 1;
           for (auto s : shape) n *= static_cast<size_t>(s);
           tensors.push_back({name, DType::kF16, shape, std::vector<float>(n, 0.01f)});
         }
         // One column too many, with a value count that agrees with the declared shape, so the
         // file is consistent in itself and fails only against the configuration.
         tensors.push_back({"proj_out.weight",
                            DType::kF16,
                            {config.vocabSize, config.dModel + 1},
                            std::vector<float>(size_t(config.vocabSize) * (config.dModel + 1))});
         writeSafetensors(d / "model.safetensors", tensors);
       },
       "tensor proj_out.weight has shape"},
  };
  // The cases share one test. The trace adds the case's name to a failure, and since the checks
  // are not fatal, the remaining cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = copy();
    c.damage(dir);
    try {
      Recognizer::load(dir, 2);
      // Reached only when load returned without throwing, which means the damaged folder was
      // accepted.
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is caught. The JSON library's own exceptions do not derive from
      // it, so a raw parse error escaping from load would fail the test.
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// Brackets inside strings do not count.
TEST_F(ModelLimitsTest, DepthCountsNestingOutsideStrings) {
  // The outermost container counts as level 1, even when empty.
  EXPECT_EQ(jsonDepth("{}"), 1);
  // Object, array, object and empty array give levels 1 to 4; closing brackets do not lower the
  // reported maximum.
  EXPECT_EQ(jsonDepth("{\"a\": [1, {\"b\": []}]}"), 4);
  // The second string begins with an escaped quote. Taking it for the end of the string would
  // count the two brackets after it and give more than 1.
  EXPECT_EQ(jsonDepth("[\"[[[[\", \"\\\"[[\"]"), 1);
  // A string that never closes swallows the rest of the text, so its brackets add nothing, and the
  // scan must still end at the last character.
  EXPECT_EQ(jsonDepth("\"unterminated [[["), 0);
  EXPECT_EQ(jsonDepth(""), 0);
}

}  // namespace
}  // namespace vocanta::whisper
