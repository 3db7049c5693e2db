#include "transcription/decode_preview.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transcription/characters.h"
#include "transcription/chinese_script.h"

namespace vocanta {

namespace {

constexpr double kSampleRate = 16000.0;

// Nearest integer with halves to even, for a value already known to be finite and in range.
int64_t roundHalfEven(double value) {
  double floor = std::floor(value);
  double fraction = value - floor;
  int64_t base = static_cast<int64_t>(floor);
  if (fraction > 0.5) return base + 1;
  if (fraction < 0.5) return base;
  return base % 2 == 0 ? base : base + 1;
}

}  // namespace

double mapChunkTime(const VADChunk& chunk, double seconds, SegmentEdge edge) {
  if (!std::isfinite(seconds) || chunk.timeline.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const int64_t last = chunk.timeline.back().packed_end;
  // Clamped before rounding so that no time can overflow the conversion.
  double position = std::clamp(seconds * kSampleRate, -1.0, static_cast<double>(last) + 1.0);
  int64_t q = std::clamp<int64_t>(roundHalfEven(position), 0, last);
  for (const VADSpan& span : chunk.timeline) {
    bool inside = edge == SegmentEdge::start ? q < span.packed_end : q <= span.packed_end;
    if (inside) {
      return static_cast<double>(span.source_start + std::max<int64_t>(0, q - span.packed_start)) /
             kSampleRate;
    }
  }
  return static_cast<double>(chunk.timeline.back().source_end) / kSampleRate;
}

DecodePreviewAccumulator::DecodePreviewAccumulator(std::vector<TimedSegment> segments,
                                                   int64_t durationMs,
                                                   std::optional<VADChunk> mapping,
                                                   std::string noteLanguage, Clock clock)
    : segments_(std::move(segments)),
      durationMs_(durationMs),
      mapping_(std::move(mapping)),
      noteLanguage_(std::move(noteLanguage)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<DecodePreview> DecodePreviewAccumulator::decoding(std::string_view text) {
  std::string trimmed = trimmedText(text);
  MutexLock guard(lock_);
  if (trimmed.empty() || trimmed == lastText_) return std::nullopt;
  const auto now = clock_();
  if (lastSent_ && now - *lastSent_ < kThrottle) return std::nullopt;
  lastText_ = trimmed;
  lastSent_ = now;
  ++sequence_;
  // Only the texts that are sent are converted, not every token's.
  return DecodePreview{sequence_, normalizedCues(segments_, durationMs_),
                       inNoteScript(trimmed, noteLanguage_), false};
}

DecodePreview DecodePreviewAccumulator::confirm(const std::vector<TimedSegment>& chunkSegments) {
  MutexLock guard(lock_);
  for (const TimedSegment& segment : chunkSegments) {
    std::string text = inNoteScript(segment.text, noteLanguage_);
    if (mapping_) {
      segments_.push_back({mapChunkTime(*mapping_, segment.start, SegmentEdge::start),
                           mapChunkTime(*mapping_, segment.end, SegmentEdge::end),
                           std::move(text)});
    } else {
      segments_.push_back({segment.start, segment.end, std::move(text)});
    }
  }
  ++sequence_;
  lastText_.clear();
  return DecodePreview{sequence_, normalizedCues(segments_, durationMs_), "", true};
}

}  // namespace vocanta
