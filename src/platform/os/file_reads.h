#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/crypto/sha256.h"

// Reading stored files by position, and hashing them, without holding them whole.
namespace vocanta::os {

// Reads `size` bytes of `fd` at `offset` into `out`, resuming short reads and EINTR; returns
// how many were read, fewer only at the end of the file. Throws std::system_error naming
// `what` ("read <file>").
size_t readAt(int fd, char* out, size_t size, int64_t offset, const std::string& what);

struct RangeDigest {
  crypto::Digest digest;
  int64_t length = 0;  // the bytes that were there and went into the digest
};

// SHA-256 of up to `size` bytes of `fd` from `offset` (negative `size`: to the end of the
// file), read in pieces of `buffer`'s size (an empty buffer reads nothing). `progress`, when given,
// gets the bytes hashed so far after every piece. Throws std::system_error naming `what`.
RangeDigest digestRange(int fd, int64_t offset, int64_t size, std::span<char> buffer,
                        const std::string& what,
                        const std::function<void(uint64_t hashed)>& progress = nullptr);

}  // namespace vocanta::os
