#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/hub_settings.h"

// model-fetch: a Whisper checkpoint in the transformers layout, downloaded through our hub
// client into a cache folder that later calls reuse, checked, with a digest file that the
// service takes as "QUENLO_MODEL_DIGESTS" beside the folder as "QUENLO_MODEL_FOLDER".
//
// Cache layout, under the cache folder (default $XDG_CACHE_HOME/vocanta/models):
//   OWNER/NAME/.lock                  held while a call works on the repository
//   OWNER/NAME/refs/REVISION          the commit a branch or tag named when last resolved
//   OWNER/NAME/COMMIT/                the model folder (the files, and the client's bookkeeping)
//   OWNER/NAME/COMMIT.digests.json    {relative path: SHA-256} of every file of the folder
namespace vocanta::models {

// A malformed REPO[@REVISION] argument.
class FetchUsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct FetchRequest {
  std::string repository;         // "owner/name"
  std::string revision = "main";  // a branch, a tag or a commit
};

// Parses "REPO[@REVISION]". Throws FetchUsageError.
FetchRequest parseFetchRequest(std::string_view text);

// The files a checkpoint folder receives, and those of them it cannot do without.
const std::vector<std::string>& checkpointFiles();
const std::vector<std::string>& requiredCheckpointFiles();

// $XDG_CACHE_HOME/vocanta/models when XDG_CACHE_HOME is an absolute path, else
// ~/.cache/vocanta/models.
std::filesystem::path defaultFetchCache();

struct FetchOptions {
  std::filesystem::path cacheFolder = defaultFetchCache();
  hub::HubSettings hub = hub::HubSettings::fromEnvironment();
  // Messages for the user (progress among them), one line each, without a newline.
  std::function<void(const std::string&)> say;
};

struct FetchedCheckpoint {
  std::filesystem::path folder;
  std::filesystem::path digestFile;
  std::string repository;
  std::string commit;
  bool downloaded = false;  // whether anything was fetched from the hub
};

// Brings the checkpoint into the cache and proves it: every file hashes as the digest file
// says, and the digest file was written from files that matched the hub's own digests. A
// complete cached copy of a commit is checked without contacting the hub; a file that no
// longer hashes as recorded is fetched again. Concurrent calls for one repository wait for
// each other. Throws hub::HubError, hub::Cancelled, std::system_error or std::runtime_error
// with a message for the user.
FetchedCheckpoint fetchCheckpoint(const FetchRequest& request, const FetchOptions& options);

}  // namespace vocanta::models
