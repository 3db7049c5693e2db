#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocanta {

// The bytes a play link answers with: status 200 (whole file) or 206 (a range), and the
// first and last byte, inclusive (last is start - 1 for an empty file without a range).
struct PlaybackRange {
  int status = 200;
  int64_t start = 0;
  int64_t end = -1;
};

// The range of a part file of `size` bytes that a "range" header value asks for (no header:
// the whole file). Accepts one "bytes=" range: "a-b", "a-" or the suffix form "-n".
// Throws LocalFailure 416 "Invalid audio range" for a malformed value and 416 "Audio range
// out of bounds" for a range that starts beyond the file or ends before it starts.
PlaybackRange playbackRange(const std::optional<std::string>& header, int64_t size);

}  // namespace vocanta
