// model-fetch against the model hub itself (CTest label "real-hub"): the hub's answers differ
// from the fake hub's (no redirect, digests only in ETag headers and the tree listing), and the
// client must work with them as they are. Downloads openai/whisper-tiny (151 MB) into a
// temporary cache with the environment's hub settings.
#include <gtest/gtest.h>

#include "models/model_catalog.h"
#include "models/model_fetch.h"
#include "models/model_validation.h"
#include "platform/hub/hub_client.h"
#include "platform/hub/hub_digest.h"
#include "testing/temp_dir.h"

namespace vocanta::models {
namespace {

// openai/whisper-tiny's commit and its weights' SHA-256, as the hub lists them.
constexpr const char* kCommit = "169d4a4341b33bc18d8881c4b69c2e104e1cc0af";
constexpr const char* kWeights = "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395";

TEST(ModelFetchRealHubTest, TinyArrivesCheckedAndIsReusedWithoutDownloading) {
  testing::TempDir cache;
  FetchOptions options;  // the hub settings of the environment
  options.cacheFolder = cache.path();
  options.hub.offline = false;
  const FetchRequest request = parseFetchRequest(std::string("openai/whisper-tiny@") + kCommit);

  FetchedCheckpoint fetched = fetchCheckpoint(request, options);
  EXPECT_TRUE(fetched.downloaded);
  DigestTable digests = readDigestFile(fetched.digestFile);
  EXPECT_EQ(digests.at("model.safetensors"), kWeights);
  EXPECT_EQ(digests.size(), checkpointFiles().size());
  ValidatedFiles validated;
  EXPECT_FALSE(validateModel(fetched.folder, LocalTranscriptionModel::turbo, digests, validated));

  FetchedCheckpoint again = fetchCheckpoint(request, options);
  EXPECT_FALSE(again.downloaded);
  EXPECT_EQ(again.folder, fetched.folder);

  // A branch resolves to a commit (whichever it names today).
  hub::HubClient client(cache.path(), options.hub);
  EXPECT_TRUE(hub::isGitBlobIdHex(client.resolveCommit("openai/whisper-tiny", "main")));
}

}  // namespace
}  // namespace vocanta::models
