#include "transcription/cues.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "transcription/characters.h"

namespace vocanta {
namespace {

// Milliseconds from seconds, rounded halves away from zero and clamped to [low, high]
// before conversion so that huge values cannot overflow.
int64_t clampedMilliseconds(double seconds, int64_t low, int64_t high) {
  double ms = std::round(seconds * 1000.0);
  if (ms <= static_cast<double>(low)) return low;
  if (ms >= static_cast<double>(high)) return high;
  return static_cast<int64_t>(ms);
}

}  // namespace

std::vector<Cue> normalizedCues(const std::vector<TimedSegment>& segments, int64_t durationMs) {
  // Segments without a comparable start are dropped anyway; leaving them out before the sort
  // keeps the comparison a strict weak order.
  std::vector<const TimedSegment*> ordered;
  ordered.reserve(segments.size());
  for (const TimedSegment& segment : segments) {
    if (!std::isnan(segment.start)) ordered.push_back(&segment);
  }
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const TimedSegment* a, const TimedSegment* b) { return a->start < b->start; });

  int64_t duration = std::max<int64_t>(durationMs, 0);
  std::vector<Cue> cues;
  for (const TimedSegment* segment : ordered) {
    if (!std::isfinite(segment->start) || !std::isfinite(segment->end)) continue;
    // A checkpoint can emit control characters (a NUL ends a subtitle file for its readers).
    std::string text = trimmedText(text::withoutControls(segment->text));
    if (text.empty() || !(segment->start < segment->end)) continue;
    int64_t s = clampedMilliseconds(segment->start, 0, duration);
    int64_t e = clampedMilliseconds(segment->end, s, duration);
    if (s >= e) continue;
    Cue cue;
    cue.cue_id = static_cast<int64_t>(cues.size()) + 1;
    cue.start_ms = s;
    cue.end_ms = e;
    cue.text = std::move(text);
    cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace vocanta
