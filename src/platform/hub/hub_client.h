#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/hub_http.h"
#include "platform/hub/hub_listing.h"
#include "platform/hub/hub_settings.h"

namespace vocanta::hub {

// Our model-hub file downloader. Mirrors files of a repository at a revision into
// download base + "models/" + repository id, resuming partial files with range requests and
// skipping files it already completed at that revision. Its bookkeeping lives in the
// kBookkeepingFolder of each repository folder.
//
// Blocking; runs on a worker thread. Not thread-safe: one call at a time per client.
class HubClient {
 public:
  // Called with the completed fraction of one snapshot, rising from 0 to 1, on the calling
  // thread; never after snapshot() returned.
  using Progress = std::function<void(double fraction)>;

  // Triggering `stop` makes the running call throw Cancelled at once (within libcurl's
  // progress interval, well under a second).
  HubClient(std::filesystem::path downloadBase, HubSettings settings, std::stop_token stop = {});

  // download base + "models" + repository id.
  std::filesystem::path repositoryFolder(std::string_view repository) const;

  // Every file of the repository at the revision. Uses the paginated tree listing and falls
  // back to the revision document when the hub does not offer the tree listing.
  // Throws HubError or Cancelled.
  std::vector<HubFile> listFiles(std::string_view repository, std::string_view revision);

  // The commit a revision (a branch, a tag or a commit) names now, from the revision document.
  // Throws HubError (with the hub's status when it refused) or Cancelled.
  std::string resolveCommit(std::string_view repository, std::string_view revision);

  // Downloads every file of the repository at the revision whose path matches one of the
  // glob patterns, verifies each size against what the hub announced and its contents against
  // the hub's digest (the SHA-256 of large files, the git blob id of the others), and returns
  // the repository folder. Throws HubError, Cancelled, or std::system_error for disk failures;
  // completed files stay, and a partial file is resumed by the next call. A file whose
  // contents do not match is removed, never kept as complete.
  std::filesystem::path snapshot(std::string_view repository, std::string_view revision,
                                 const std::vector<std::string>& patterns,
                                 const Progress& progress = nullptr);

  // How files completed by an earlier call are taken again.
  enum class Reuse {
    trustRecords,   // as recorded: same revision, size and digest in the listing
    verifyContent,  // only when their contents hash as recorded; else fetched again
  };
  struct FetchedFile {
    std::string path;  // repository-relative
    uint64_t size = 0;
    std::string sha256;       // of the file as it is now in the folder
    bool downloaded = false;  // fetched by this call (wholly or in part)
  };
  // snapshot() into `folder` instead of the repository folder, telling what each file is.
  std::vector<FetchedFile> fetchInto(const std::filesystem::path& folder,
                                     std::string_view repository, std::string_view revision,
                                     const std::vector<std::string>& patterns,
                                     const Progress& progress = nullptr,
                                     Reuse reuse = Reuse::trustRecords);

 private:
  std::string resolveUrl(std::string_view repository, std::string_view revision,
                         std::string_view path) const;
  struct Meter;
  FetchedFile downloadFile(const std::filesystem::path& folder, const std::string& url,
                           std::string_view revision, const HubFile& file, Meter& meter,
                           Reuse reuse);

  std::filesystem::path downloadBase_;
  std::stop_token stop_;
  HubHttp http_;
};

}  // namespace vocanta::hub
