#include "transcription/chunk_assembly.h"

#include <algorithm>
#include <cstdlib>

#include "base/local_failure.h"

namespace vocanta {

namespace {

constexpr int64_t kTolerance = 2400;  // 0.15 s
constexpr const char* kTimelineMismatch = "转录音频时间轴不一致";
constexpr const char* kIncompleteChunk = "VAD 分段不完整";

}  // namespace

SourceRange placeSourceRange(std::filesystem::path file, int64_t position, int64_t slot,
                             int64_t offsetSamples, int64_t fileLength) {
  SourceRange range;
  range.file = std::move(file);
  range.timeline_start = position;
  range.timeline_end = position + slot;
  range.audio_start = position + offsetSamples;
  range.audio_end = range.audio_start + std::min(slot - offsetSamples, fileLength);
  return range;
}

std::vector<float> assembleChunk(const VADChunk& chunk, const std::vector<SourceRange>& ranges,
                                 const RangeReader& read) {
  if (chunk.sample_count > VADSegments::kMaxChunkSamples || chunk.sample_count < 0) {
    throw LocalFailure(422, kIncompleteChunk);
  }
  std::vector<float> samples;
  samples.reserve(static_cast<size_t>(chunk.sample_count));
  for (const VADSpan& span : chunk.timeline) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      const SourceRange& r = ranges[i];
      const int64_t os = std::max(span.source_start, r.timeline_start);
      const int64_t oe = std::min(span.source_end, r.timeline_end);
      if (os >= oe) continue;
      // Nothing may make a chunk longer than the recognizer's window.
      if (static_cast<int64_t>(samples.size()) + (oe - os) > VADSegments::kMaxChunkSamples) {
        throw LocalFailure(422, kIncompleteChunk);
      }
      const int64_t lo = std::min(r.audio_end, std::max(os, r.audio_start));
      const int64_t hi = std::min(r.audio_end, std::max(oe, r.audio_start));
      std::vector<float> audio;
      if (lo < hi) {
        audio = read(i, lo - r.audio_start, hi - r.audio_start);
        if (std::llabs(static_cast<int64_t>(audio.size()) - (hi - lo)) > kTolerance) {
          throw LocalFailure(422, kTimelineMismatch);
        }
        audio.resize(static_cast<size_t>(hi - lo), 0.0f);
      }
      // Silence before the part's audio starts, its samples, silence after they end.
      const int64_t lead = std::max<int64_t>(0, std::min(r.audio_start, oe) - os);
      const size_t piece = static_cast<size_t>(oe - os);
      const size_t before = samples.size();
      samples.insert(samples.end(), static_cast<size_t>(std::min<int64_t>(lead, oe - os)), 0.0f);
      const size_t room = piece - (samples.size() - before);
      samples.insert(samples.end(), audio.begin(),
                     audio.begin() + static_cast<std::ptrdiff_t>(std::min(room, audio.size())));
      samples.resize(before + piece, 0.0f);
    }
  }
  if (static_cast<int64_t>(samples.size()) != chunk.sample_count) {
    throw LocalFailure(422, kIncompleteChunk);
  }
  return samples;
}

}  // namespace vocanta
