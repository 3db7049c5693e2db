#include "models/model_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/data_root_files.h"
#include "models/model_test_support.h"

namespace vocanta::models {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeCompleteFolder;
using testing::writeFile;

constexpr auto kTurbo = LocalTranscriptionModel::turbo;
constexpr auto kLarge = LocalTranscriptionModel::largeV3;

class ModelFilesTest : public ::testing::Test {
 protected:
  void writePathFile(LocalTranscriptionModel model, const std::string& text) {
    writeFile(root_ / std::string(pathFileName(model)), text);
  }
  fs::path turboIn(const fs::path& parent) const {
    return parent / std::string(variantFolderName(kTurbo));
  }

  testing::TempDir rootDir_;
  testing::TempDir outsideDir_;
  fs::path root_ = rootDir_.path();
  fs::path outside_ = outsideDir_.path();
  DigestTable digests_ = {{"model.safetensors", std::string(64, '0')}};
};

TEST_F(ModelFilesTest, Locations) {
  EXPECT_EQ(modelsDirectory(root_ / "." / "x" / ".."), root_ / "models");
  EXPECT_EQ(defaultVariantFolder(root_, kLarge),
            root_ / "models" / "whisper" / "openai_whisper-large-v3_947MB");
}

TEST_F(ModelFilesTest, DefaultFolderIsFoundWhenComplete) {
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), std::nullopt);
  writeCompleteFolder(defaultVariantFolder(root_, kTurbo), "weights");
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), defaultVariantFolder(root_, kTurbo));
  EXPECT_EQ(cachedFolder(kLarge, root_, digests_), std::nullopt);
}

TEST_F(ModelFilesTest, PathFileNamesAFolderInsideTheModelsDirectory) {
  fs::path elsewhere = turboIn(root_ / "models" / "moved");
  writeCompleteFolder(elsewhere, "weights");
  writeCompleteFolder(defaultVariantFolder(root_, kTurbo), "weights");
  writePathFile(kTurbo, elsewhere.string());
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), elsewhere);
  // A trailing separator names the same folder.
  writePathFile(kTurbo, elsewhere.string() + "/");
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), elsewhere);
}

TEST_F(ModelFilesTest, PathFileWithATrailingNewlineIsIgnored) {
  fs::path elsewhere = turboIn(root_ / "models" / "moved");
  writeCompleteFolder(elsewhere, "weights");
  writePathFile(kTurbo, elsewhere.string() + "\n");
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), std::nullopt);
  writeCompleteFolder(defaultVariantFolder(root_, kTurbo), "weights");
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), defaultVariantFolder(root_, kTurbo));
}

TEST_F(ModelFilesTest, FoldersOutsideTheModelsDirectoryAreNeverUsed) {
  fs::path outsideFolder = turboIn(outside_);
  writeCompleteFolder(outsideFolder, "weights");
  fs::path modelsDir = modelsDirectory(root_);

  // Named directly.
  writePathFile(kTurbo, outsideFolder.string());
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), std::nullopt);
  // Reached through ".." from inside.
  writePathFile(kTurbo, (modelsDir / ".." / ".." / outside_.filename() /
                         std::string(variantFolderName(kTurbo)))
                            .string());
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), std::nullopt);
  // Through a link inside the models directory that points outside.
  fs::create_directories(modelsDir / "link");
  fs::create_directory_symlink(outsideFolder, turboIn(modelsDir / "link"));
  writePathFile(kTurbo, turboIn(modelsDir / "link").string());
  EXPECT_FALSE(isComplete(kTurbo, turboIn(modelsDir / "link"), modelsDir, digests_));
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), std::nullopt);
  // The models directory itself is not inside itself.
  EXPECT_FALSE(isComplete(kTurbo, modelsDir, modelsDir, digests_));
}

TEST_F(ModelFilesTest, LinkedModelsDirectoryStillCounts) {
  // The whole models directory may be a link (another disk): resolved paths are compared.
  fs::create_directories(outside_ / "store");
  fs::create_directory_symlink(outside_ / "store", root_ / "models");
  writeCompleteFolder(defaultVariantFolder(root_, kTurbo), "weights");
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), defaultVariantFolder(root_, kTurbo));
}

TEST_F(ModelFilesTest, EveryRequiredFileMustExist) {
  fs::path folder = defaultVariantFolder(root_, kTurbo);
  for (const std::string& missing : requiredFiles(digests_)) {
    SCOPED_TRACE(missing);
    writeCompleteFolder(folder, "weights");
    fs::remove(folder / missing);
    EXPECT_FALSE(isComplete(kTurbo, folder, modelsDirectory(root_), digests_));
    EXPECT_EQ(cachedFolder(kTurbo, root_, digests_), std::nullopt);
  }
  writeCompleteFolder(folder, "weights");
  EXPECT_TRUE(isComplete(kTurbo, folder, modelsDirectory(root_), digests_));
  // The wrong variant name is never complete.
  EXPECT_FALSE(isComplete(kLarge, folder, modelsDirectory(root_), digests_));
  // A required file that is a dangling link does not exist.
  fs::remove(folder / "tokenizer.json");
  fs::create_symlink(outside_ / "gone.json", folder / "tokenizer.json");
  EXPECT_FALSE(isComplete(kTurbo, folder, modelsDirectory(root_), digests_));
}

TEST_F(ModelFilesTest, SelectionFileHoldsExactlyARawValue) {
  EXPECT_EQ(readSelection(root_), std::nullopt);
  struct Case {
    const char* text;
    std::optional<LocalTranscriptionModel> model;
  } cases[] = {{"turbo", kTurbo},        {"large-v3", kLarge},    {"turbo\n", std::nullopt},
               {" turbo", std::nullopt}, {"TURBO", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(root_ / data_root::kModelSelection, c.text);
    EXPECT_EQ(readSelection(root_), c.model);
  }
  writeSelection(root_, kLarge);
  EXPECT_EQ(readFile(root_ / data_root::kModelSelection), "large-v3");
  EXPECT_EQ(readSelection(root_), kLarge);
}

TEST_F(ModelFilesTest, PathFileIsWrittenOnlyWhenItsTextDiffers) {
  fs::path folder = defaultVariantFolder(root_, kTurbo);
  const fs::path pathFile = root_ / "whisperkit-1.0-model-path.txt";
  EXPECT_TRUE(recordValidatedFolder(root_, kTurbo, folder.string() + "/"));
  EXPECT_EQ(readFile(pathFile), folder.string());
  EXPECT_FALSE(recordValidatedFolder(root_, kTurbo, folder));

  writeFile(pathFile, folder.string() + "\n");
  EXPECT_TRUE(recordValidatedFolder(root_, kTurbo, folder));
  EXPECT_EQ(readFile(pathFile), folder.string());
  EXPECT_FALSE(fs::exists(root_ / "whisperkit-1.0-large-v3-path.txt"));
}

TEST(ModelEnvironment, ReadsTheOverridesFromTheProcess) {
  ::unsetenv("QUENLO_MODEL_FOLDER");
  ::unsetenv("QUENLO_MODEL_DIGESTS");
  auto none = ModelEnvironment::fromProcess();
  EXPECT_FALSE(none.modelFolder);
  EXPECT_EQ(none.expectedDigests(kTurbo), builtInDigests(kTurbo));

  testing::TempDir temp;
  const fs::path folder = temp.path();
  writeFile(folder / "digests.json", R"({"model.safetensors":")" + std::string(64, 'c') + "\"}");
  ::setenv("QUENLO_MODEL_FOLDER", "/opt/tiny", 1);
  ::setenv("QUENLO_MODEL_DIGESTS", (folder / "digests.json").c_str(), 1);
  auto set = ModelEnvironment::fromProcess();
  ::unsetenv("QUENLO_MODEL_FOLDER");
  ::unsetenv("QUENLO_MODEL_DIGESTS");
  EXPECT_EQ(set.modelFolder, fs::path("/opt/tiny"));
  EXPECT_EQ(set.expectedDigests(kLarge).at("model.safetensors"), std::string(64, 'c'));
}

}  // namespace
}  // namespace vocanta::models
