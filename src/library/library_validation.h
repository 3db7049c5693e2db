#pragma once

#include <string_view>

#include "library/library_records.h"

namespace vocanta {

inline constexpr double kMaxMediaMilliseconds = 14'400'000;  // four hours
inline constexpr size_t kMaxTranscriptCues = 100'000;
inline constexpr size_t kMaxVersionIdCharacters = 128;
inline constexpr size_t kMaxThumbnailBytes = 400'000;
inline constexpr size_t kMaxWaveforms = 256;
inline constexpr size_t kMaxWaveformPeaks = 2'000;

// Checks a transcript that comes from the website: duration at most four hours, at most
// 100,000 cues with distinct ids, a version id of at most 128 characters, every cue inside
// the recording with a text of at most limits::kMaxCueTextCharacters. Throws
// LocalFailure(400, "逐字稿格式无效，原内容仍保留。") at the first violation.
void validateTranscript(const Transcript& transcript);

// A JPEG data URL of at most 400,000 bytes whose payload is strict standard Base64. Throws
// LocalFailure(400, "封面格式无效。").
void validateThumbnail(std::string_view thumbnail);

// Checks a library entry before it is stored; throws LocalFailure (400, or the note-id
// check's own failure) with the message of the first rule that fails.
void validateEntry(const LibraryEntry& entry);

}  // namespace vocanta
