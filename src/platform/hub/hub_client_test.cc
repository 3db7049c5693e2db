#include "platform/hub/hub_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/hub/hub_error.h"
#include "platform/hub/testing/fake_hub.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace vocanta::hub {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;

constexpr const char* kRepo = "openai/whisper-test";
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

using vocanta::testing::readFile;

class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = testing::makeTestCheckpoint(256 * 1024);
    hub_.addFiles(kRepo, kRevision, files_);
  }

  HubSettings settings() const {
    HubSettings settings;
    settings.endpoint = hub_.endpoint();
    settings.downloadTimeout = std::chrono::seconds(30);
    return settings;
  }

  fs::path folder() const { return base_ / "models" / kRepo; }

  std::vector<FakeHub::Request> requestsFor(std::string_view needle) const {
    std::vector<FakeHub::Request> found;
    for (const auto& request : hub_.requests()) {
      if (request.target.find(needle) != std::string::npos) found.push_back(request);
    }
    return found;
  }

  FakeHub hub_;
  vocanta::testing::TempDir temp_;
  fs::path base_ = temp_.path();
  std::map<std::string, std::string> files_;
};

TEST_F(HubClientTest, SnapshotFetchesMatchingFilesThroughTheRedirect) {
  HubClient client(base_, settings());
  std::vector<double> fractions;
  fs::path result = client.snapshot(kRepo, kRevision, {"model.safetensors", "config.json"},
                                    [&](double f) { fractions.push_back(f); });

  EXPECT_EQ(result, folder());
  EXPECT_EQ(readFile(folder() / "model.safetensors"), files_["model.safetensors"]);
  EXPECT_EQ(readFile(folder() / "config.json"), files_["config.json"]);
  EXPECT_FALSE(fs::exists(folder() / "pytorch_model.bin"));
  EXPECT_FALSE(fs::exists(folder() / "tokenizer.json"));

  ASSERT_GE(fractions.size(), 3u);
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The large file came from the second listener.
  EXPECT_EQ(requestsFor("/cdn/").size(), 1u);
}

TEST_F(HubClientTest, ListsTheTreeAcrossPagesAndFallsBackToTheRevisionDocument) {
  HubClient client(base_, settings());
  auto names = [](const std::vector<HubFile>& files) {
    std::set<std::string> set;
    for (const auto& file : files) set.insert(file.path);
    return set;
  };
  std::set<std::string> expected;
  for (const auto& [path, content] : files_) expected.insert(path);

  hub_.setTreePageSize(2);
  auto tree = client.listFiles(kRepo, kRevision);
  EXPECT_EQ(names(tree), expected);
  EXPECT_GT(requestsFor("cursor=").size(), 3u);
  for (const auto& file : tree) {
    ASSERT_TRUE(file.size) << file.path;
    EXPECT_EQ(*file.size, files_[file.path].size());
  }

  hub_.setTreeListing(false);
  EXPECT_EQ(names(client.listFiles(kRepo, kRevision)), expected);
  // Without sizes in the listing the snapshot still verifies sizes from the answers.
  client.snapshot(kRepo, kRevision, {"model.safetensors"});
  EXPECT_EQ(readFile(folder() / "model.safetensors"), files_["model.safetensors"]);
}

TEST_F(HubClientTest, UnknownRevisionIsAnErrorWithTheHubStatus) {
  HubClient client(base_, settings());
  try {
    client.snapshot(kRepo, "ffffffffffffffffffffffffffffffffffffffff", {"*"});
    FAIL() << "no error";
  } catch (const HubError& error) {
    EXPECT_EQ(error.httpStatus(), 404);
  }
}

TEST_F(HubClientTest, CompletedFilesAreNotFetchedAgain) {
  HubClient client(base_, settings());
  client.snapshot(kRepo, kRevision, {"*.json", "model.safetensors"});
  size_t resolves = requestsFor("/resolve/").size();
  client.snapshot(kRepo, kRevision, {"*.json", "model.safetensors"});
  EXPECT_EQ(requestsFor("/resolve/").size(), resolves);

  // A file removed by someone else is fetched again.
  fs::remove(folder() / "config.json");
  client.snapshot(kRepo, kRevision, {"*.json", "model.safetensors"});
  EXPECT_EQ(requestsFor("/resolve/").size(), resolves + 1);
  EXPECT_EQ(readFile(folder() / "config.json"), files_["config.json"]);
}

TEST_F(HubClientTest, CutTransferResumesWithARangeRequest) {
  HubClient client(base_, settings());
  const std::string& weights = files_["model.safetensors"];
  const size_t half = weights.size() / 2;
  hub_.cutNextTransfer(half);
  EXPECT_THROW(client.snapshot(kRepo, kRevision, {"model.safetensors"}), HubError);
  EXPECT_FALSE(fs::exists(folder() / "model.safetensors"));

  client.snapshot(kRepo, kRevision, {"model.safetensors"});
  EXPECT_EQ(readFile(folder() / "model.safetensors"), weights);
  auto cdn = requestsFor("/cdn/");
  ASSERT_EQ(cdn.size(), 2u);
  EXPECT_EQ(cdn[1].headers["range"], "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(hub_.bodyBytesSent(), weights.size());  // nothing was sent twice
}

TEST_F(HubClientTest, PartialFileOfAnotherVersionIsNotResumed) {
  HubClient client(base_, settings());
  hub_.cutNextTransfer(1000);
  EXPECT_THROW(client.snapshot(kRepo, kRevision, {"model.safetensors"}), HubError);
  // The hub now has other weights at another revision.
  auto other = testing::makeTestCheckpoint(256 * 1024, 7);
  hub_.addFiles(kRepo, "other", other);
  client.snapshot(kRepo, "other", {"model.safetensors"});
  EXPECT_EQ(readFile(folder() / "model.safetensors"), other["model.safetensors"]);
  EXPECT_EQ(requestsFor("/cdn/").back().headers.count("range"), 0u);
}

TEST_F(HubClientTest, SizeDifferentFromTheListingIsRefused) {
  HubClient client(base_, settings());
  hub_.setListedSizeDelta(1);
  EXPECT_THROW(client.snapshot(kRepo, kRevision, {"model.safetensors"}), HubError);
  EXPECT_THROW(client.snapshot(kRepo, kRevision, {"config.json"}), HubError);
  EXPECT_FALSE(fs::exists(folder() / "model.safetensors"));
  EXPECT_FALSE(fs::exists(folder() / "config.json"));
}

TEST_F(HubClientTest, ContentsThatDoNotMatchTheHubsDigestAreRefused) {
  // With the tree listing the digests come from it; without it, from the answers' headers:
  // X-Linked-Etag for the large file behind a redirect, the plain ETag's SHA-256 when the hub
  // answers with the file itself, and the ETag's git blob id for the small one.
  struct Shape {
    const char* what;
    bool tree;
    bool redirects;
  };
  for (const Shape& shape :
       {Shape{"tree listing", true, true}, Shape{"revision document, CDN redirect", false, true},
        Shape{"revision document, no redirect", false, false}}) {
    SCOPED_TRACE(shape.what);
    hub_.setTreeListing(shape.tree);
    hub_.setCdnRedirects(shape.redirects);
    const size_t cdnBefore = requestsFor("/cdn/").size();
    for (const char* name : {"model.safetensors", "config.json"}) {
      SCOPED_TRACE(name);
      hub_.corruptServedFile(name);
      HubClient client(base_, settings());
      try {
        client.snapshot(kRepo, kRevision, {name});
        FAIL() << "no error";
      } catch (const HubError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("not the file the model hub named"));
      }
      EXPECT_FALSE(fs::exists(folder() / name));
      hub_.corruptServedFile(name, false);
      client.snapshot(kRepo, kRevision, {name});
      EXPECT_EQ(readFile(folder() / name), files_[name]);
      fs::remove_all(folder());
    }
    if (!shape.redirects) {
      EXPECT_EQ(requestsFor("/cdn/").size(), cdnBefore);
    }
  }
}

TEST_F(HubClientTest, FilePathsThatLeaveTheFolderAreRefused) {
  hub_.addFile(kRepo, kRevision, "../../escaped.json", "{}");
  HubClient client(base_, settings());
  EXPECT_THROW(client.snapshot(kRepo, kRevision, {"*"}), HubError);
  EXPECT_FALSE(fs::exists(base_ / "escaped.json"));
  EXPECT_FALSE(fs::exists(base_ / "models" / "escaped.json"));
}

TEST_F(HubClientTest, NoCredentialsReachTheHubOrItsCdn) {
  // A token in the environment and a .netrc entry for the hub's host are both left alone.
  vocanta::testing::TempDir home;
  {
    std::ofstream netrc(home.path() / ".netrc");
    netrc << "machine 127.0.0.1 login someone password secret\n";
  }
  fs::permissions(home.path() / ".netrc", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("HF_TOKEN", "hf_secret", 1);
  ::setenv("HF_ENDPOINT", hub_.endpoint().c_str(), 1);
  HubSettings fromEnvironment = HubSettings::fromEnvironment();
  ::unsetenv("HF_ENDPOINT");
  ::unsetenv("HF_TOKEN");
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);

  HubClient client(base_, fromEnvironment);
  client.snapshot(kRepo, kRevision, {"model.safetensors", "config.json"});
  ASSERT_FALSE(hub_.requests().empty());
  for (const auto& request : hub_.requests()) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.headers.count("authorization"), 0u);
    EXPECT_EQ(request.headers.count("cookie"), 0u);
  }
}

TEST_F(HubClientTest, CancellationStopsAStalledTransferAtOnce) {
  std::stop_source cancellation;
  HubClient client(base_, settings(), cancellation.get_token());
  hub_.stallNextTransfer(4096);
  auto running = std::async(std::launch::async,
                            [&] { client.snapshot(kRepo, kRevision, {"model.safetensors"}); });
  const bool stalled = vocanta::testing::waitUntil([&] { return hub_.stalled(); });
  cancellation.request_stop();
  EXPECT_TRUE(stalled);
  EXPECT_THROW(running.get(), Cancelled);
  EXPECT_FALSE(fs::exists(folder() / "model.safetensors"));
}

TEST_F(HubClientTest, StalledTransferFailsAfterTheStallTimeout) {
  HubSettings quick = settings();
  quick.downloadTimeout = std::chrono::seconds(1);
  HubClient client(base_, quick);
  hub_.stallNextTransfer(0);
  try {
    client.snapshot(kRepo, kRevision, {"model.safetensors"});
    FAIL() << "no error";
  } catch (const HubError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("stopped sending"));
    EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("signature")));
  }
  hub_.releaseStalls();
}

TEST(HubSettings, EndpointComesFromTheEnvironment) {
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(HubSettings::fromEnvironment().endpoint, "http://127.0.0.1:9");
  ::setenv("HF_ENDPOINT", "file:///etc", 1);
  EXPECT_EQ(HubSettings::fromEnvironment().endpoint, HubSettings::kDefaultEndpoint);
  ::unsetenv("HF_ENDPOINT");
  EXPECT_EQ(HubSettings::fromEnvironment().endpoint, HubSettings::kDefaultEndpoint);
}

}  // namespace
}  // namespace vocanta::hub
