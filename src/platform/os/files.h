#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vocanta::os {

// Owns a file descriptor: closed on every path unless released. `close` reports the error.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; throws std::system_error when close fails.
  void close();

 private:
  int fd_;
};

// Thrown for failures of system calls; carries errno as a std::error_code.
std::system_error systemError(int error, const std::string& what);

// Writes all of `bytes` to `fd`, resuming short writes and EINTR. Throws std::system_error
// naming `what`.
void writeAll(int fd, std::string_view bytes, const std::string& what);

// How far writeFileAtomically goes before it returns. Either way a reader, or a process that
// is killed while it writes, sees the old file or the new one whole.
enum class Durability {
  // The new contents and the rename are flushed to stable storage first, so that they also
  // outlast a power failure.
  kSynced,
  // Renamed only: after a power failure the target may hold the old file, the new one, or on
  // some file systems an empty or cut one. For files rewritten often and cheap to lose.
  kRenamed,
};

// Writes `bytes` to `path` atomically: a temporary file in the same folder is written, given
// `mode`, and renamed over the target; with Durability::kSynced the temporary is flushed to
// stable storage before the rename and the folder synced after it, so the rename itself is
// durable. The temporary file is removed on failure. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600, Durability durability = Durability::kSynced);

enum class Links { kRefuse, kFollow };

// Reads a whole (small) file. Returns nothing, with errno set, when it does not exist or cannot
// be read. The open never blocks, and anything that is not a regular file (a FIFO, a device, a
// folder) reads as nothing (EINVAL): a stored file replaced by a FIFO cannot hang the reader.
// A symbolic link at `path` itself reads as nothing (ELOOP) unless `links` is kFollow, which
// only files the user names outside the data root use. A file of more than `maxBytes` reads as
// nothing (EFBIG) without being read further, however it grows while it is read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path,
                                         Links links = Links::kRefuse, size_t maxBytes = SIZE_MAX);

// Removes what writeFileAtomically leaves in `folder` when the process is killed before its
// rename: regular files named "." + target name + ".tmp-" + UUID. REQUIRES: no other writer
// uses the folder (the data root and the note folders at start, under the data root's lock).
void removeAtomicWriteTemporaries(const std::filesystem::path& folder);

// Appends all of `source` to the end of `destination` (created 0600 when missing), all or
// nothing: a failed append cuts the destination back to its size before it at once, and
// before the copy starts a marker beside the destination (see rollBackInterruptedAppend)
// records the sizes before and after, so that an append cut short by a kill is undone at the
// next start. Returns the destination's size before the append. Throws std::system_error;
// when the marker cannot be written, the destination is not touched.
int64_t appendWholeFile(const std::filesystem::path& destination,
                        const std::filesystem::path& source);

// Undoes an append of appendWholeFile to `destination` that did not finish: when its marker is
// there and the destination ends between the recorded sizes, it is cut back to the size before
// that append; the marker is removed. Bytes of finished appends are never cut. Throws
// std::system_error when the destination cannot be cut (the marker then stays).
void rollBackInterruptedAppend(const std::filesystem::path& destination);

// rollBackInterruptedAppend for every append marker in `folder`, at start. Failures leave the
// marker for the next attempt (the upload rolls back again before it appends).
void rollBackInterruptedAppends(const std::filesystem::path& folder);

// Creates `path` and its missing parents, giving every folder it creates permissions 0700.
// Throws std::system_error.
void createPrivateDirectories(const std::filesystem::path& path);

// fsync of a folder, so that renames and creations inside it are durable.
void syncDirectory(const std::filesystem::path& path);

}  // namespace vocanta::os
