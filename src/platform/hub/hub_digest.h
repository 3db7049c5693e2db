#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/hub/hub_listing.h"

// The digests by which the model hub names file contents: the SHA-256 of large (LFS) files,
// and the git blob id (SHA-1 of "blob <size>\0" and the bytes) of the others.
namespace vocanta::hub {

bool isSha256Hex(std::string_view text);
bool isGitBlobIdHex(std::string_view text);

struct FileDigests {
  uint64_t size = 0;
  std::string sha256;     // lower-case hex
  std::string gitBlobId;  // lower-case hex; empty unless asked for
};

// Reads the file once, in pieces of 1 MiB, and computes its SHA-256 and, when
// `withGitBlobId`, its git blob id as well. Throws std::system_error when it cannot be opened
// or read, Cancelled when `stop` is triggered.
FileDigests digestFile(const std::filesystem::path& path, std::stop_token stop = {},
                       bool withGitBlobId = false);

// What a file must hash to, as far as the hub said: from the listing first (it names the
// commit's contents), else from the answer's X-Linked-Etag or ETag.
struct ExpectedDigest {
  std::optional<std::string> sha256;
  std::optional<std::string> gitBlobId;

  bool any() const { return sha256 || gitBlobId; }
  // Empty when `digests` agree with every expectation, else what differs, for a message.
  std::string mismatch(const FileDigests& digests) const;
};

ExpectedDigest expectedDigest(const HubFile& file, const std::optional<std::string>& linkedEtag,
                              const std::optional<std::string>& etag);

}  // namespace vocanta::hub
