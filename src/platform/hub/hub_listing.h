#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocanta::hub {

// One file of a repository at a revision, as the hub lists it.
struct HubFile {
  std::string path;                // repository-relative, "/"-separated
  std::optional<uint64_t> size;    // the file's real size (the LFS object's for large files)
  std::optional<std::string> oid;  // SHA-256 of LFS files, the git blob id of others
  bool lfs = false;                // stored as a large (LFS) file: `oid` is its SHA-256
};

// Parses one page of GET /api/models/{repo}/tree/{revision}?recursive=true: a JSON array of
// {"type": "file"|"directory", "path", "size", "oid", "lfs": {"oid", "size"}}. Directories are
// skipped. Throws HubError when the text is not such an array.
std::vector<HubFile> parseTreePage(std::string_view json);

// Parses GET /api/models/{repo}/revision/{revision}: an object whose "siblings" hold
// {"rfilename"} entries (with "size" and "lfs" when the hub adds them). Throws HubError.
std::vector<HubFile> parseRevisionInfo(std::string_view json);

}  // namespace vocanta::hub
