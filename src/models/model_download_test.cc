#include "models/model_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>

#include "base/stop_wait.h"
#include "models/model_files.h"
#include "models/model_test_support.h"
#include "models/model_validation.h"
#include "platform/hub/hub_error.h"
#include "platform/hub/testing/fake_hub.h"
#include "testing/wait_until.h"

namespace vocanta::models {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakeHub;
using testing::readFile;
using testing::sha256Hex;

constexpr auto kTurbo = LocalTranscriptionModel::turbo;

class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = hub::testing::makeTestCheckpoint(512 * 1024); }

  void serve(const std::map<std::string, std::string>& files) {
    hub_.addFiles(std::string(tokenizerRepository(kTurbo)), std::string(tokenizerRevision(kTurbo)),
                  files);
  }

  ModelDownloadOptions options() {
    ModelDownloadOptions options;
    options.root = root_;
    options.hub.endpoint = hub_.endpoint();
    options.hub.downloadTimeout = std::chrono::seconds(30);
    options.progress = [this](double value) { progress_.push_back(value); };
    options.waitBeforeRetry = [this](std::chrono::seconds wait) { waits_.push_back(wait); };
    return options;
  }

  size_t requestCount(std::string_view needle) const {
    size_t count = 0;
    for (const auto& request : hub_.requests()) {
      count += request.target.find(needle) != std::string::npos;
    }
    return count;
  }

  FakeHub hub_;
  testing::TempDir rootDir_;
  fs::path root_ = rootDir_.path();
  std::map<std::string, std::string> files_;
  std::vector<double> progress_;
  std::vector<std::chrono::seconds> waits_;
};

TEST_F(ModelDownloadTest, DownloadFillsTheVariantFolderThatThenValidates) {
  serve(files_);
  fs::path folder = downloadModel(kTurbo, options());
  EXPECT_EQ(folder, defaultVariantFolder(root_, kTurbo));

  fs::path repository = root_ / "models" / "models" / "openai" / "whisper-large-v3-turbo";
  for (const auto& [name, content] : files_) {
    SCOPED_TRACE(name);
    if (name == "pytorch_model.bin") {
      EXPECT_FALSE(fs::exists(folder / name));
      EXPECT_FALSE(fs::exists(repository / name));
      continue;
    }
    EXPECT_EQ(readFile(folder / name), content);
    // Placed by hard link: one copy on disk.
    struct stat placed, downloaded;
    ASSERT_EQ(::stat((folder / name).c_str(), &placed), 0);
    ASSERT_EQ(::stat((repository / name).c_str(), &downloaded), 0);
    EXPECT_EQ(placed.st_ino, downloaded.st_ino);
  }

  // Progress rises to 1, the checkpoint up to 0.96 and the tokenizer above it.
  ASSERT_FALSE(progress_.empty());
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_EQ(progress_.back(), 1.0);
  EXPECT_TRUE(std::any_of(progress_.begin(), progress_.end(),
                          [](double v) { return v > 0.3 && v < 0.96; }));
  EXPECT_TRUE(std::any_of(progress_.begin(), progress_.end(),
                          [](double v) { return v == kModelFilesProgressShare; }));
  EXPECT_TRUE(waits_.empty());

  DigestTable digests = {{"model.safetensors", sha256Hex(files_["model.safetensors"])}};
  EXPECT_EQ(cachedFolder(kTurbo, root_, digests), folder);
  ValidatedFiles cache;
  EXPECT_FALSE(validateModel(folder, kTurbo, digests, cache));
}

TEST_F(ModelDownloadTest, ExistingFilesInTheVariantFolderAreReplacedNotFollowed) {
  serve(files_);
  fs::path folder = defaultVariantFolder(root_, kTurbo);
  fs::path outside = root_ / "precious.json";
  testing::writeFile(outside, "keep me");
  testing::writeFile(folder / "config.json", "stale");
  fs::create_symlink(outside, folder / "tokenizer.json");

  downloadModel(kTurbo, options());
  EXPECT_EQ(readFile(folder / "config.json"), files_["config.json"]);
  EXPECT_FALSE(fs::is_symlink(folder / "tokenizer.json"));
  EXPECT_EQ(readFile(folder / "tokenizer.json"), files_["tokenizer.json"]);
  EXPECT_EQ(readFile(outside), "keep me");
}

TEST_F(ModelDownloadTest, TwoFailedAttemptsThenSuccess) {
  serve(files_);
  hub_.failNextRequests(2, 503);
  fs::path folder = downloadModel(kTurbo, options());
  EXPECT_EQ(waits_,
            (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_EQ(readFile(folder / "model.safetensors"), files_["model.safetensors"]);
}

TEST_F(ModelDownloadTest, ThirdFailureEndsTheDownloadWithItsError) {
  serve(files_);
  hub_.failNextRequests(3, 503);
  try {
    downloadModel(kTurbo, options());
    FAIL() << "no error";
  } catch (const hub::HubError& error) {
    EXPECT_EQ(error.httpStatus(), 503);
  }
  EXPECT_EQ(waits_.size(), 2u);
}

TEST_F(ModelDownloadTest, CutTransferIsResumedByTheNextAttempt) {
  serve(files_);
  const std::string& weights = files_["model.safetensors"];
  hub_.cutNextTransfer(weights.size() / 2);
  fs::path folder = downloadModel(kTurbo, options());
  EXPECT_EQ(waits_.size(), 1u);
  EXPECT_EQ(readFile(folder / "model.safetensors"), weights);
  bool resumed = false;
  for (const auto& request : hub_.requests()) {
    auto range = request.headers.find("range");
    resumed |= range != request.headers.end() &&
               range->second == "bytes=" + std::to_string(weights.size() / 2) + "-";
  }
  EXPECT_TRUE(resumed);
}

TEST_F(ModelDownloadTest, MissingTokenizerFileFailsEveryAttempt) {
  auto files = files_;
  files.erase("vocab.json");
  serve(files);
  EXPECT_THROW(downloadModel(kTurbo, options()), hub::HubError);
  EXPECT_EQ(waits_.size(), 2u);
  EXPECT_FALSE(fs::exists(defaultVariantFolder(root_, kTurbo) / "vocab.json"));
}

// A refusing hub (the 403 a hub answers for a model it does not serve), weights that do not
// match the hub's digest, and offline settings: each ends in an error that names it, and
// nothing in the models directory passes for a complete copy.
TEST_F(ModelDownloadTest, FailuresLeaveNothingThatPassesForACompleteCopy) {
  serve(files_);
  const DigestTable digests = {{"model.safetensors", sha256Hex(files_["model.safetensors"])}};
  struct Case {
    const char* what;
    std::function<void(ModelDownloadOptions&)> arrange;
    const char* message;
    size_t waits;
  };
  const Case cases[] = {
      {"refused", [this](auto&) { hub_.failNextRequests(100, 403); }, "HTTP 403", 2},
      {"corrupted weights", [this](auto&) { hub_.corruptServedFile("model.safetensors"); },
       "not the file the model hub named", 2},
      {"offline", [](ModelDownloadOptions& o) { o.hub.offline = true; }, "HF_HUB_OFFLINE", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    waits_.clear();
    ModelDownloadOptions settings = options();
    c.arrange(settings);
    const size_t requestsBefore = hub_.requests().size();
    try {
      downloadModel(kTurbo, settings);
      FAIL() << "no error";
    } catch (const hub::HubError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
    }
    EXPECT_EQ(waits_.size(), c.waits);
    if (c.waits == 0) {
      EXPECT_EQ(hub_.requests().size(), requestsBefore);
    }
    EXPECT_EQ(cachedFolder(kTurbo, root_, digests), std::nullopt);
    EXPECT_FALSE(fs::exists(defaultVariantFolder(root_, kTurbo) / "model.safetensors"));
    hub_.failNextRequests(0);
    hub_.corruptServedFile("model.safetensors", false);
  }
}

TEST_F(ModelDownloadTest, CancellationDuringATransferEndsAtOnceWithoutRetrying) {
  serve(files_);
  std::stop_source cancellation;
  auto settings = options();
  settings.stop = cancellation.get_token();
  hub_.stallNextTransfer(64 * 1024);
  auto running = std::async(std::launch::async, [&] { return downloadModel(kTurbo, settings); });
  const bool stalled = vocanta::testing::waitUntil([&] { return hub_.stalled(); });
  cancellation.request_stop();
  EXPECT_TRUE(stalled);
  EXPECT_THROW(running.get(), hub::Cancelled);
  EXPECT_TRUE(waits_.empty());
  EXPECT_FALSE(fs::exists(defaultVariantFolder(root_, kTurbo) / "model.safetensors"));
}

TEST_F(ModelDownloadTest, CancellationDuringTheWaitEndsIt) {
  serve(files_);
  hub_.failNextRequests(1, 503);
  std::stop_source cancellation;
  auto settings = options();
  settings.stop = cancellation.get_token();
  // The wait before the retry is the cancellable sleep, made long enough that only the
  // cancellation can end it: were it not cut short, the test would hang.
  std::atomic<bool> waiting{false};
  settings.waitBeforeRetry = [&](std::chrono::seconds) {
    waiting = true;
    sleepUnlessStopped(std::chrono::hours(1), cancellation.get_token());
  };
  auto running = std::async(std::launch::async, [&] { return downloadModel(kTurbo, settings); });
  const bool inTheWait = vocanta::testing::waitUntil([&] { return waiting.load(); });
  cancellation.request_stop();
  EXPECT_TRUE(inTheWait);
  EXPECT_THROW(running.get(), hub::Cancelled);
  EXPECT_EQ(hub_.requests().size(), 1u) << "no second attempt reached the hub";
}

TEST_F(ModelDownloadTest, CancelledBeforeTheStartFetchesNothing) {
  serve(files_);
  std::stop_source cancellation;
  cancellation.request_stop();
  auto settings = options();
  settings.stop = cancellation.get_token();
  EXPECT_THROW(downloadModel(kTurbo, settings), hub::Cancelled);
  EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace vocanta::models
