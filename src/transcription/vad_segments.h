#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace vocanta {

// A stretch of speech on a timeline, in 16 kHz samples: start < end.
struct SpeechSpan {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const SpeechSpan&) const = default;
};

// Maps samples [packed_start, packed_end) of a chunk back to [source_start, source_end) of the
// joined recording timeline; both ranges have the same length.
struct VADSpan {
  int64_t packed_start = 0;
  int64_t packed_end = 0;
  int64_t source_start = 0;
  int64_t source_end = 0;
  bool operator==(const VADSpan&) const = default;
};

// One packed chunk of at most 480,000 samples (30 s). Its timeline is contiguous: the first
// span starts at 0, each starts where the previous one ends, the last ends at sample_count.
struct VADChunk {
  int64_t sample_count = 0;
  std::vector<VADSpan> timeline;
  bool operator==(const VADChunk&) const = default;
};

// JSON form used by the chunk plan file: keys are the field names.
void to_json(nlohmann::json& json, const VADSpan& span);
void from_json(const nlohmann::json& json, VADSpan& span);
void to_json(nlohmann::json& json, const VADChunk& chunk);
void from_json(const nlohmann::json& json, VADChunk& chunk);

namespace VADSegments {

inline constexpr int64_t kMaxChunkSamples = 480'000;  // 30 s: the recognizer's window
inline constexpr int64_t kContextSamples =
    16'000;  // up to 1 s before the first and after the last speech
inline constexpr int64_t kLongPauseSamples = 16'000;  // pauses longer than this are shortened
inline constexpr int64_t kPauseKeepSamples = 8'000;   // to 0.5 s after and 0.5 s before speech

// Packs speech spans of the joined recording timeline (in order, not overlapping, inside
// [0, total)) into chunks for recognition: margins of context, long pauses shortened, cuts in
// the middle of the longest pause inside each 30 s window, hard cuts where there is none.
// Returns no chunks when total ≤ 0 or there are no spans.
// Throws LocalFailure(422, "VAD 时间轴不合法") for spans out of order, overlapping, empty or
// reaching beyond total.
std::vector<VADChunk> pack(const std::vector<SpeechSpan>& spans, int64_t total);

}  // namespace VADSegments
}  // namespace vocanta
