#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/subtitles.h"

// The transcript files of one run. A run replaces no file it did not write itself unless told
// to (--overwrite); two inputs of one run never get the same name; a name fits the file
// system's limit, with room for the temporary name it is written under; and a target that is
// not a regular file (a device, a FIFO) is written into, never replaced.
namespace vocanta::client {

// The bytes of "." + NAME + ".tmp-" + a UUID beyond NAME: the temporary name a file is
// written under before it is renamed into place.
inline constexpr size_t kTemporaryNameExtra = 42;

// `base` cut at a character boundary to at most `maxBytes` bytes.
std::string cutToBytes(const std::string& base, size_t maxBytes);

// A file name from a note title: printable, no "/", never "." or ".."; `fallback` when
// nothing is left.
std::string fileBase(const std::string& title, const std::string& fallback);

class OutputFiles {
 public:
  explicit OutputFiles(bool overwrite) : overwrite_(overwrite) {}

  // The files for `base` in `folder`, one per format ("BASE.srt", ...): `base` cut so that
  // every name and its temporary name fit the folder's limit, and followed by " (2)", " (3)",
  // ... when another input of this run has the same base there. Checks them as `check` does.
  // Throws ClientFailure.
  std::vector<std::filesystem::path> plan(const std::filesystem::path& folder,
                                          const std::string& base,
                                          const std::vector<Format>& formats);
  // Checks the one file named by the user (-o) as `check` does. Throws ClientFailure.
  std::vector<std::filesystem::path> planFile(const std::filesystem::path& file);

  // Fails (ClientFailure) when `target` could not be written: its folder is missing or not
  // writable, it is a folder, or it is an existing regular file this run did not write and
  // overwriting was not asked for.
  void check(const std::filesystem::path& target) const;

  // Writes `bytes` to `target`: into it when it exists and is not a regular file, otherwise
  // through a temporary file renamed into place (which replaces nothing that appeared
  // meanwhile, unless overwriting was asked for or this run wrote it). Throws ClientFailure.
  void write(const std::filesystem::path& target, std::string_view bytes);

 private:
  bool overwrite_;
  std::set<std::filesystem::path> claimed_;  // folder / base of every planned input
  std::set<std::filesystem::path> written_;
};

}  // namespace vocanta::client
