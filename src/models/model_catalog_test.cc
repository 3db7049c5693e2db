#include "models/model_catalog.h"

#include <gtest/gtest.h>

#include "base/local_failure.h"
#include "models/model_test_support.h"

namespace vocanta::models {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(ModelCatalog, RawValuesMatchExactly) {
  EXPECT_EQ(rawValue(LocalTranscriptionModel::turbo), "turbo");
  EXPECT_EQ(rawValue(LocalTranscriptionModel::largeV3), "large-v3");
  EXPECT_EQ(modelFromRawValue("turbo"), LocalTranscriptionModel::turbo);
  EXPECT_EQ(modelFromRawValue("large-v3"), LocalTranscriptionModel::largeV3);
  for (const char* text : {"Turbo", " turbo", "turbo\n", "large_v3", "largeV3", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(modelFromRawValue(text), std::nullopt);
  }
  EXPECT_EQ(kAllModels[0], LocalTranscriptionModel::turbo);
  EXPECT_EQ(kAllModels[1], LocalTranscriptionModel::largeV3);
}

TEST(ModelCatalog, PerModelConstants) {
  using M = LocalTranscriptionModel;
  EXPECT_EQ(variantFolderName(M::turbo), "openai_whisper-large-v3-v20240930_turbo_632MB");
  EXPECT_EQ(variantFolderName(M::largeV3), "openai_whisper-large-v3_947MB");
  EXPECT_EQ(pathFileName(M::turbo), "whisperkit-1.0-model-path.txt");
  EXPECT_EQ(pathFileName(M::largeV3), "whisperkit-1.0-large-v3-path.txt");
  EXPECT_EQ(tokenizerRepository(M::turbo), "openai/whisper-large-v3-turbo");
  EXPECT_EQ(tokenizerRevision(M::turbo), "41f01f3fe87f28c78e2fbf8b568835947dd65ed9");
  EXPECT_EQ(tokenizerRepository(M::largeV3), "openai/whisper-large-v3");
  EXPECT_EQ(tokenizerRevision(M::largeV3), "06f233fe06e710322aca913c1bc4249a0d71fce1");
  EXPECT_EQ(builtInDigests(M::turbo).at("model.safetensors"),
            "542566a422ae4f3fd23f1ba11add198fca01bbf82e66e6a2857b3f608b1eb9d1");
  EXPECT_EQ(builtInDigests(M::largeV3).at("model.safetensors"),
            "a8e94b85976e5864ba3e9525c7e6c83b2a1eca42d4b797a0c7c24d778e40fd95");
  EXPECT_EQ(requiredFiles(builtInDigests(M::turbo)),
            (std::vector<std::string>{"model.safetensors", "config.json", "generation_config.json",
                                      "preprocessor_config.json", "tokenizer.json"}));
  EXPECT_EQ(tokenizerFiles().size(), 10u);
  EXPECT_EQ(tokenizerFiles().front(), "added_tokens.json");
  EXPECT_EQ(tokenizerFiles().back(), "vocab.json");
}

TEST(ModelCatalog, DigestFileReplacesTheTable) {
  TempDir temp;
  const std::filesystem::path folder = temp.path();
  const std::string upper(64, 'A');
  writeFile(folder / "digests.json", R"({"model.safetensors":")" + upper +
                                         R"(","sub/extra.bin":")" + std::string(64, '0') + "\"}");
  DigestTable table = readDigestFile(folder / "digests.json");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table["model.safetensors"], std::string(64, 'a'));
  EXPECT_EQ(table["sub/extra.bin"], std::string(64, '0'));

  const std::string good(64, 'b');
  for (std::string content :
       {std::string("not json"), std::string("[]"), std::string("{}"),
        R"({"../outside":")" + good + "\"}", R"({"/etc/passwd":")" + good + "\"}",
        std::string(R"({"a":"abc"})"), std::string(R"({"a":7})"),
        R"({"a":")" + std::string(63, 'b') + "g\"}"}) {
    SCOPED_TRACE(content);
    writeFile(folder / "bad.json", content);
    try {
      readDigestFile(folder / "bad.json");
      ADD_FAILURE() << "accepted";
    } catch (const LocalFailure& failure) {
      EXPECT_EQ(failure.status(), 422);
      EXPECT_NE(failure.message().find("QUENLO_MODEL_DIGESTS"), std::string::npos);
    }
  }
  EXPECT_THROW(readDigestFile(folder / "missing.json"), LocalFailure);
}

}  // namespace
}  // namespace vocanta::models
