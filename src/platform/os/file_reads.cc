/*
 * Reads byte ranges with pread, which leaves the descriptor's own file position alone, and hashes
 * them piece by piece. digestRange() relies on readAt() filling each piece unless the file ends.
 */
#include "platform/os/file_reads.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/files.h"

namespace vocanta::os {

size_t readAt(int fd, char* out, size_t size, int64_t offset, const std::string& what) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError(errno, what);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

RangeDigest digestRange(int fd, int64_t offset, int64_t size, std::span<char> buffer,
                        const std::string& what,
                        const std::function<void(uint64_t hashed)>& progress) {
  crypto::Sha256 hash;
  RangeDigest result;
  while (size < 0 || result.length < size) {
    size_t want = buffer.size();
    if (size >= 0) want = static_cast<size_t>(std::min<int64_t>(want, size - result.length));
    if (want == 0) break;
    const size_t got = readAt(fd, buffer.data(), want, offset + result.length, what);
    hash.update(buffer.data(), got);
    result.length += static_cast<int64_t>(got);
    if (got > 0 && progress) progress(static_cast<uint64_t>(result.length));
    // A short piece can only mean the end of the file. With 1000 bytes in the file, offset 900 and
    // size 300, a 300-byte buffer gets 100 and the loop ends with length 100.
    if (got < want) break;
  }
  result.digest = hash.finish();
  return result;
}

}  // namespace vocanta::os
