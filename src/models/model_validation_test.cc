#include "models/model_validation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "base/local_failure.h"
#include "models/model_test_support.h"
#include "testing/expect_failure.h"

namespace vocanta::models {
namespace {

namespace fs = std::filesystem;
using testing::noise;
using testing::sha256Hex;
using testing::writeFile;

constexpr auto kTurbo = LocalTranscriptionModel::turbo;
constexpr const char* kMismatch = "模型文件校验失败，请重新下载本地模型。";
constexpr const char* kChanging = "模型文件正在变化，请完成准备后重试。";

class ModelValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ / "models" / "whisper" / "variant";
    // Spans several 1 MiB reads.
    weights_ = noise(3 * kHashReadSize + 123, 1);
    writeFile(folder_ / "model.safetensors", weights_);
    writeFile(folder_ / "tokenizer.json", "{\"tokens\":1}");
    digests_ = {{"model.safetensors", sha256Hex(weights_)},
                {"tokenizer.json", sha256Hex("{\"tokens\":1}")}};
  }

  fs::path weightsPath() const { return folder_ / "model.safetensors"; }

  // Runs validation and returns the failure's status and message.
  std::pair<int, std::string> failure() {
    try {
      validateModel(folder_, kTurbo, digests_, cache_);
    } catch (const LocalFailure& failure) {
      return {failure.status(), failure.message()};
    }
    return {0, "passed"};
  }

  testing::TempDir rootDir_;
  fs::path root_ = rootDir_.path();
  fs::path folder_;
  std::string weights_;
  DigestTable digests_;
  ValidatedFiles cache_;
};

TEST_F(ModelValidationTest, SecondValidationOfAnUntouchedFolderComesFromTheCache) {
  EXPECT_FALSE(validateModel(folder_, kTurbo, digests_, cache_));
  ASSERT_EQ(cache_.count(kTurbo), 1u);
  EXPECT_EQ(cache_[kTurbo].size(), 2u);
  EXPECT_EQ(cache_[kTurbo].count(weightsPath().string()), 1u);

  // Change the content in place but keep size, modification time and file number: only a
  // stamp comparison (no hashing) can still accept it.
  struct stat before;
  ASSERT_EQ(::stat(weightsPath().c_str(), &before), 0);
  {
    std::fstream file(weightsPath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put(static_cast<char>(weights_[10] ^ 1));
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, weightsPath().c_str(), times, 0), 0);
  EXPECT_TRUE(validateModel(folder_, kTurbo, digests_, cache_));
}

TEST_F(ModelValidationTest, TouchedWeightsAreHashedAgainAndPass) {
  EXPECT_FALSE(validateModel(folder_, kTurbo, digests_, cache_));
  timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, weightsPath().c_str(), later, 0), 0);
  EXPECT_FALSE(validateModel(folder_, kTurbo, digests_, cache_));
  EXPECT_EQ(cache_[kTurbo][weightsPath().string()].modifiedNanoseconds, 123456789);
  EXPECT_TRUE(validateModel(folder_, kTurbo, digests_, cache_));
}

TEST_F(ModelValidationTest, ByteIdenticalReplacementIsHashedAgainAndPasses) {
  EXPECT_FALSE(validateModel(folder_, kTurbo, digests_, cache_));
  uint64_t oldInode = cache_[kTurbo][weightsPath().string()].inode;
  writeFile(folder_ / "copy.tmp", weights_);
  struct stat original;
  ASSERT_EQ(::stat(weightsPath().c_str(), &original), 0);
  timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / "copy.tmp").c_str(), times, 0), 0);
  fs::rename(folder_ / "copy.tmp", weightsPath());
  EXPECT_FALSE(validateModel(folder_, kTurbo, digests_, cache_));
  EXPECT_NE(cache_[kTurbo][weightsPath().string()].inode, oldInode);
}

TEST_F(ModelValidationTest, WrongEmptyOrTruncatedWeightsFailAndKeepTheCache) {
  EXPECT_FALSE(validateModel(folder_, kTurbo, digests_, cache_));
  const StampMap passed = cache_[kTurbo];
  for (std::string content :
       {std::string(), weights_.substr(0, weights_.size() / 2), noise(weights_.size(), 2)}) {
    SCOPED_TRACE(content.size());
    writeFile(weightsPath(), content);
    EXPECT_EQ(failure(), std::make_pair(422, std::string(kMismatch)));
    EXPECT_EQ(cache_[kTurbo], passed);
  }
}

TEST_F(ModelValidationTest, LinkedWeightsAreStampedAndHashedAtTheirTarget) {
  fs::path target = root_ / "elsewhere" / "weights.bin";
  writeFile(target, weights_);
  fs::remove(weightsPath());
  fs::create_symlink(target, weightsPath());
  EXPECT_FALSE(validateModel(folder_, kTurbo, digests_, cache_));
  EXPECT_EQ(cache_[kTurbo].count(target.string()), 1u);
  EXPECT_EQ(cache_[kTurbo].count(weightsPath().string()), 0u);
  EXPECT_TRUE(validateModel(folder_, kTurbo, digests_, cache_));
}

TEST_F(ModelValidationTest, FileAppendedToWhileHashedNeverPasses) {
  // Appends once, at the given point of the hash pass of the weights.
  for (uint64_t when : {uint64_t(kHashReadSize), uint64_t(weights_.size())}) {
    SCOPED_TRACE(when);
    writeFile(weightsPath(), weights_);
    bool appended = false;
    auto appendOnce = [&](const FileCheck& file, uint64_t hashed) {
      if (appended || file.relativePath != "model.safetensors" || hashed < when) return;
      appended = true;
      std::ofstream(weightsPath(), std::ios::binary | std::ios::app) << "more";
    };
    StampedModel stamped = stampModelFiles(folder_, digests_);
    ASSERT_FALSE(isValidatedAlready(cache_, kTurbo, stamped.stamps));
    try {
      hashModelFiles(stamped, appendOnce);
      ADD_FAILURE() << "passed";
    } catch (const LocalFailure& failure) {
      EXPECT_TRUE((failure.status() == 422 && failure.message() == kMismatch) ||
                  (failure.status() == 409 && failure.message() == kChanging))
          << failure.status() << " " << failure.message();
    }
    EXPECT_TRUE(appended);
  }
}

TEST_F(ModelValidationTest, FileChangedAfterItsReadIsReportedAsChanging) {
  StampedModel stamped = stampModelFiles(folder_, digests_);
  // Same bytes, new modification time, after the stamp pass.
  timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, weightsPath().c_str(), later, 0), 0);
  vocanta::testing::expectFailure([&] { hashModelFiles(stamped); }, 409, kChanging);
}

TEST_F(ModelValidationTest, UnreadableFilesReportTheirCause) {
  fs::remove(weightsPath());
  EXPECT_THROW(validateModel(folder_, kTurbo, digests_, cache_), std::system_error);
  fs::create_directory(weightsPath());
  EXPECT_EQ(failure(), std::make_pair(422, std::string("模型文件无法读取，请检查本机文件。")));
  EXPECT_TRUE(cache_.empty());
}

}  // namespace
}  // namespace vocanta::models
