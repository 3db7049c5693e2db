#pragma once

// The limits of what the service accepts, each in one place. (Body sizes of requests are the
// route table's, http/routes.h, which takes the chunk size from here.)

#include <cstddef>
#include <cstdint>

namespace vocanta::limits {

// A recording: all parts of a note together, and the largest part.
inline constexpr int64_t kMaxRecordingBytes = 1073741824;  // 1 GiB
inline constexpr double kMaxRecordingSeconds = 7200;       // two hours
inline constexpr int64_t kMaxParts = 256;
// One upload request carries at most one chunk.
inline constexpr int64_t kMaxChunkBytes = 2097152;  // 2 MiB

// Titles of notes and library entries, in characters (grapheme clusters).
inline constexpr size_t kMaxTitleCharacters = 200;
// The text of one cue of a transcript, in characters.
inline constexpr size_t kMaxCueTextCharacters = 20'000;

// JSON from outside nests no deeper than this; deeper input is refused while it is parsed.
inline constexpr int kMaxJSONDepth = 64;

}  // namespace vocanta::limits
