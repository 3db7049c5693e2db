#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "transcription/cues.h"
#include "transcription/note.h"
#include "transcription/vad_segments.h"

namespace vocanta {

// Which end of a recognized segment a time is: a start on the boundary of two kept stretches
// belongs to the later one, an end to the earlier one.
enum class SegmentEdge { start, end };

// Maps a recognizer time (seconds from the chunk's first sample) onto the recording timeline
// (seconds) through the chunk's spans: the position is rounded to a sample with halves to even
// and clamped to the chunk; a start maps through the first span it lies before the end of, an
// end through the first span it does not pass. Times inside a shortened pause thus land in the
// half-seconds kept of it. A time that is not a finite number, or a chunk without spans, gives
// NaN (such a segment never becomes a cue).
double mapChunkTime(const VADChunk& chunk, double seconds, SegmentEdge edge);

// One live preview update of the chunk being recognized.
struct DecodePreview {
  int64_t sequence = 0;    // 1, 2, … within the chunk
  std::vector<Cue> cues;   // every cue known so far, on the recording timeline
  std::string text;        // the current partial text (trimmed); empty for a confirmation
  bool confirmed = false;  // true for a confirmation of segments
};

// Turns the recognizer's two kinds of reports for one chunk into numbered preview updates.
// Shared by the recognizer's callbacks, which may run on its threads at the same time: every
// call is serialised by one lock, under which the sequence number is assigned.
class DecodePreviewAccumulator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Partial texts closer together than this are not sent.
  static constexpr std::chrono::milliseconds kThrottle{100};

  // `segments`: those confirmed by the earlier chunks of the run, on the recording timeline, in
  // the note's script; `durationMs`: the recording's length (the cue clamp); `mapping`: the
  // chunk being recognized, through which confirmed times are mapped (none: taken as they
  // are); `noteLanguage`: the note's language, whose script partial and confirmed texts are
  // written in (inNoteScript).
  DecodePreviewAccumulator(std::vector<TimedSegment> segments, int64_t durationMs,
                           std::optional<VADChunk> mapping, std::string noteLanguage = {},
                           Clock clock = nullptr);

  // A partial-text report. An update only when the trimmed text is not empty, differs from
  // the last one sent, and at least kThrottle has passed since the last one sent.
  std::optional<DecodePreview> decoding(std::string_view text);

  // Segments the recognizer has just confirmed, times in seconds on the chunk. Always an
  // update; the next partial text is compared with nothing (the throttle still applies).
  DecodePreview confirm(const std::vector<TimedSegment>& chunkSegments);

 private:
  Mutex lock_;
  std::vector<TimedSegment> segments_ GUARDED_BY(lock_);
  const int64_t durationMs_;
  const std::optional<VADChunk> mapping_;
  const std::string noteLanguage_;
  const Clock clock_;
  int64_t sequence_ GUARDED_BY(lock_) = 0;
  // None: the distant past.
  std::optional<std::chrono::steady_clock::time_point> lastSent_ GUARDED_BY(lock_);
  std::string lastText_ GUARDED_BY(lock_);  // as recognized
};

}  // namespace vocanta
