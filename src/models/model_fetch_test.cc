/*
 * Runs the fetch against an in-process fake hub and a temporary cache, then checks what reached
 * the disk, what the hub was asked for and which errors came out. Most tests share a fixture that
 * publishes one checkpoint under a fixed commit with "main" pointing at it. The hub's request and
 * byte counters show whether a call used the cache, so tests that rely on them take a reading
 * before the calls they measure. The last test starts the built program instead and checks its
 * streams and exit statuses.
 */
#include "models/model_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "models/model_catalog.h"
#include "models/model_test_support.h"
#include "models/model_validation.h"
#include "platform/hub/hub_error.h"
#include "platform/hub/testing/fake_hub.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vocanta::models {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakeHub;
using ::testing::HasSubstr;
using testing::readFile;
using testing::sha256Hex;
using testing::writeFile;

constexpr const char* kRepo = "openai/whisper-small-test";
constexpr const char* kCommit = "169d4a4341b33bc18d8881c4b69c2e104e1cc0af";

// Each test gets a new fixture, so the hub's counters and the cache start empty and no test
// depends on another's downloads.
class ModelFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = hub::testing::makeTestCheckpoint(300 * 1024);
    // In the repository but not among the checkpoint files, so a fetch that took everything would
    // be noticed.
    files_["README.md"] = "# not fetched\n";
    hub_.addFiles(kRepo, kCommit, files_);
    hub_.setBranch(kRepo, "main", kCommit);
  }

  // The plain HubSettings replace those read from the environment, so variables such as
  // HF_HUB_OFFLINE on the developer's machine can't change the results.
  FetchOptions options() const {
    FetchOptions options;
    options.cacheFolder = cache_;
    options.hub = hub::HubSettings{};
    options.hub.endpoint = hub_.endpoint();
    return options;
  }

  FetchedCheckpoint fetch(const std::string& revision = "main") const {
    return fetchCheckpoint({kRepo, revision}, options());
  }

  // Counts file downloads alone, told by "/resolve/" in the target; requests that resolve a branch
  // or list files don't count. Each comparison adds 0 or 1.
  size_t fileRequests() const {
    size_t count = 0;
    for (const auto& request : hub_.requests()) {
      count += request.target.find("/resolve/") != std::string::npos;
    }
    return count;
  }

  FakeHub hub_;
  testing::TempDir temp_;
  // Must stay below temp_, since members are initialised in declaration order and this one uses
  // its path.
  fs::path cache_ = temp_.path() / "cache";
  std::map<std::string, std::string> files_;
};

TEST_F(ModelFetchTest, BranchIsFetchedIntoTheCommitsFolderWithDigestsTheServiceAccepts) {
  FetchedCheckpoint fetched = fetch();
  EXPECT_EQ(fetched.commit, kCommit);
  EXPECT_EQ(fetched.folder, cache_ / kRepo / kCommit);
  EXPECT_TRUE(fetched.downloaded);

  // Every checkpoint file, nothing else, and a digest for each.
  DigestTable digests = readDigestFile(fetched.digestFile);  // the service's own reader
  std::set<std::string> expected(checkpointFiles().begin(), checkpointFiles().end());
  std::set<std::string> named;
  for (const auto& [path, digest] : digests) {
    named.insert(path);
    EXPECT_EQ(readFile(fetched.folder / path), files_[path]) << path;
    EXPECT_EQ(digest, sha256Hex(files_[path])) << path;
  }
  // Set equality catches both a missing file and an extra one; the loop above checks only the
  // files that the digest file names.
  EXPECT_EQ(named, expected);
  EXPECT_FALSE(fs::exists(fetched.folder / "pytorch_model.bin"));
  EXPECT_FALSE(fs::exists(fetched.folder / "README.md"));

  // The service validates the folder against that file as it would under QUENLO_MODEL_DIGESTS.
  ValidatedFiles cache;
  EXPECT_FALSE(validateModel(fetched.folder, LocalTranscriptionModel::turbo, digests, cache));
}

TEST_F(ModelFetchTest, SecondCallDownloadsNothingAndACommitNeedsNoHubAtAll) {
  fetch();
  // Readings after the first fetch; the rest of the test compares against them.
  const size_t requests = hub_.requests().size();
  const uint64_t sent = hub_.bodyBytesSent();

  FetchedCheckpoint again = fetch();
  EXPECT_FALSE(again.downloaded);
  EXPECT_EQ(hub_.bodyBytesSent(), sent);
  EXPECT_EQ(hub_.requests().size(), requests + 1);  // the branch is resolved again, no more

  // A commit names its folder directly, so not even the one request that a branch costs is made.
  FetchedCheckpoint byCommit = fetch(kCommit);
  EXPECT_EQ(byCommit.folder, again.folder);
  EXPECT_EQ(hub_.requests().size(), requests + 1);

  // Offline, the branch is what it named when last resolved.
  FetchOptions offline = options();
  offline.hub.offline = true;
  EXPECT_EQ(fetchCheckpoint({kRepo, "main"}, offline).folder, again.folder);
  // This branch was never resolved online, so there is no remembered commit to fall back on.
  EXPECT_THROW(fetchCheckpoint({kRepo, "other-branch"}, offline), std::runtime_error);
  EXPECT_EQ(hub_.requests().size(), requests + 1);
}

TEST_F(ModelFetchTest, ChangedCachedFileIsFetchedAgainOnlineAndRefusedOffline) {
  FetchedCheckpoint fetched = fetch(kCommit);
  const size_t before = fileRequests();
  for (const char* name : {"model.safetensors", "tokenizer.json"}) {
    SCOPED_TRACE(name);
    std::string changed = files_[name];
    // Flipping the lowest bit of the middle byte leaves the length alone, so a check by size would
    // pass the damaged file.
    changed[changed.size() / 2] ^= 1;  // same size: only the contents tell
    writeFile(fetched.folder / name, changed);

    FetchOptions offline = options();
    offline.hub.offline = true;
    // The offline call must come before the online one, which repairs the file and would leave
    // nothing to refuse.
    EXPECT_THROW(fetchCheckpoint({kRepo, kCommit}, offline), std::runtime_error);

    fetch(kCommit);
    EXPECT_EQ(readFile(fetched.folder / name), files_[name]);
  }
  // One download for each of the two damaged files; the refused offline calls add none, and the
  // intact files aren't fetched again.
  EXPECT_EQ(fileRequests(), before + 2);  // those two files, nothing else
  EXPECT_EQ(readDigestFile(fetched.digestFile).at("tokenizer.json"),
            sha256Hex(files_["tokenizer.json"]));
}

TEST_F(ModelFetchTest, FileThatDoesNotMatchTheHubsDigestIsRefusedAndNotKept) {
  // A large file (SHA-256 in the listing) and a small one (git blob id).
  for (const char* name : {"model.safetensors", "config.json"}) {
    SCOPED_TRACE(name);
    // Emptying the cache makes each round download from the start, so the corrupted file is
    // requested even if an earlier round stored a good copy.
    fs::remove_all(cache_);
    hub_.corruptServedFile(name);
    try {
      fetch();
      FAIL() << "no error";
    } catch (const hub::HubError& error) {
      EXPECT_THAT(error.what(), HasSubstr(name));
      EXPECT_THAT(error.what(), HasSubstr("not the file the model hub named"));
    }
    const fs::path folder = cache_ / kRepo / kCommit;
    EXPECT_FALSE(fs::exists(folder / name));
    // The digest file marks a folder as checked, so it must not appear after a refusal.
    EXPECT_FALSE(fs::exists(cache_ / kRepo / (std::string(kCommit) + ".digests.json")));
    // Serves the file correctly again, so the next round has a single bad file and the final fetch
    // can succeed.
    hub_.corruptServedFile(name, false);
  }
  // The cache is not emptied here: a fetch must recover from what the refused one left behind.
  FetchedCheckpoint fetched = fetch();
  EXPECT_EQ(readFile(fetched.folder / "model.safetensors"), files_["model.safetensors"]);
}

TEST_F(ModelFetchTest, RepositoryThatIsNotAWhisperCheckpointIsRefused) {
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, std::string>&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no tokenizer.json", [](auto& files) { files.erase("tokenizer.json"); }, "tokenizer.json"},
      {"no weights", [](auto& files) { files.erase("model.safetensors"); }, "model.safetensors"},
      {"another kind of model",
       [](auto& files) { files["config.json"] = R"({"model_type":"bert"})"; }, "model_type"},
  };
  char commit[] = "a000000000000000000000000000000000000000";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case its own commit, starting with b, c and d in turn, all still hexadecimal
    // digits, so no case meets a folder cached by another.
    ++commit[0];
    auto changed = files_;
    c.change(changed);
    hub_.addFiles(kRepo, commit, changed);
    try {
      fetch(commit);
      FAIL() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    EXPECT_FALSE(fs::exists(cache_ / kRepo / (std::string(commit) + ".digests.json")));
  }
}

TEST_F(ModelFetchTest, ConcurrentCallsForOneModelFetchItOnce) {
  hub_.setLargeFileThreshold(1024);
  std::vector<std::future<FetchedCheckpoint>> calls;
  for (int i = 0; i < 4; ++i) {
    // The async policy starts a thread for each call at once; the default policy could defer them
    // until get() and run them one after another.
    calls.push_back(std::async(std::launch::async, [this] { return fetch(); }));
  }
  uint64_t expectedBytes = 0;
  for (const std::string& name : checkpointFiles()) expectedBytes += files_[name].size();
  int downloaded = 0;
  for (auto& call : calls) {
    // get() rethrows an exception from the call, so a failed fetch fails the test.
    FetchedCheckpoint fetched = call.get();
    downloaded += fetched.downloaded;
    EXPECT_EQ(readDigestFile(fetched.digestFile).size(), checkpointFiles().size());
  }
  EXPECT_EQ(downloaded, 1);
  // Exactly one copy of every checkpoint file was sent; a second download of even one file would
  // raise the total.
  EXPECT_EQ(hub_.bodyBytesSent(), expectedBytes);
}

TEST(ModelFetchRequest, RepositoryAndRevisionAreCheckedBeforeAnyUse) {
  struct Case {
    const char* text;
    const char* repository;  // nullptr: a usage error
    const char* revision;
  };
  // Both parts become path components in the cache, hence the refusal of "..". Slashes are allowed
  // within a revision, as in "refs/pr/1", but a repository has exactly one.
  const Case cases[] = {
      {"openai/whisper-tiny", "openai/whisper-tiny", "main"},
      {"openai/whisper-tiny.en@main", "openai/whisper-tiny.en", "main"},
      {"openai/whisper-tiny@169d4a4341b33bc18d8881c4b69c2e104e1cc0af", "openai/whisper-tiny",
       "169d4a4341b33bc18d8881c4b69c2e104e1cc0af"},
      {"owner/name@refs/pr/1", "owner/name", "refs/pr/1"},
      {"whisper-tiny", nullptr, nullptr},
      {"../etc/passwd", nullptr, nullptr},
      {"openai/whisper-tiny/extra", nullptr, nullptr},
      {"openai/whisper-tiny@", nullptr, nullptr},
      {"openai/whisper-tiny@../main", nullptr, nullptr},
      {"openai/whisper-tiny@main branch", nullptr, nullptr},
      {"@main", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.repository) {
      EXPECT_THROW(parseFetchRequest(c.text), FetchUsageError);
      continue;
    }
    FetchRequest request = parseFetchRequest(c.text);
    EXPECT_EQ(request.repository, c.repository);
    EXPECT_EQ(request.revision, c.revision);
  }
}

// The program as other tools run it: its output, its cache folder and its exit statuses.
TEST_F(ModelFetchTest, ProgramPrintsTheTwoSettingsOrOneJsonObject) {
  const char* binDir = std::getenv("VOCANTA_TEST_BIN_DIR");
  ASSERT_NE(binDir, nullptr) << "run through ctest";
  const std::string program =
      vocanta::testing::shellQuote((fs::path(binDir) / "model-fetch").string());
  const fs::path xdg = temp_.path() / "xdg";
  // Unlike the fixture's options, the program reads its environment, so the hub and cache are set
  // here and an inherited offline setting is removed.
  const std::string env = "env -u HF_HUB_OFFLINE HF_ENDPOINT=" + hub_.endpoint() +
                          " XDG_CACHE_HOME=" + vocanta::testing::shellQuote(xdg.string()) + " ";
  const std::string errors = vocanta::testing::shellQuote((temp_.path() / "stderr").string());
  // Captures standard output and sends standard error to a file that every run overwrites, so its
  // text must be read before the next run.
  auto run = [&](const std::string& arguments) {
    return vocanta::testing::runCapturing(env + program + " " + arguments + " 2>" + errors);
  };

  const fs::path folder = xdg / "vocanta" / "models" / kRepo / kCommit;
  const fs::path digests =
      xdg / "vocanta" / "models" / kRepo / (std::string(kCommit) + ".digests.json");
  vocanta::testing::CommandResult plain = run(std::string(kRepo));
  EXPECT_EQ(plain.status, 0) << readFile(temp_.path() / "stderr");
  EXPECT_EQ(plain.output, "QUENLO_MODEL_FOLDER=" + folder.string() +
                              "\nQUENLO_MODEL_DIGESTS=" + digests.string() + "\n");
  // Only this first run downloads, so progress is checked here; the next one finds the copy in the
  // cache.
  EXPECT_THAT(readFile(temp_.path() / "stderr"), HasSubstr("100%"));

  vocanta::testing::CommandResult json = run(std::string("--json ") + kRepo + "@main");
  EXPECT_EQ(json.status, 0);
  // Comparing parsed values leaves key order and spacing free.
  EXPECT_EQ(nlohmann::json::parse(json.output), (nlohmann::json{{"folder", folder.string()},
                                                                {"digests", digests.string()},
                                                                {"repository", kRepo},
                                                                {"revision", kCommit}}));

  // Three ways to get status 2: no repository, an unknown option, and a repository without an
  // owner.
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("--frobnicate openai/x").status, 2);
  EXPECT_EQ(run("no-owner").status, 2);
  vocanta::testing::CommandResult missing = run("openai/no-such-model");
  EXPECT_EQ(missing.status, 1);
  // A failure prints nothing on standard output, so a calling script can't pick up half a result.
  EXPECT_EQ(missing.output, "");
  EXPECT_THAT(readFile(temp_.path() / "stderr"), HasSubstr("404"));
}

}  // namespace
}  // namespace vocanta::models
