#include "transcription/vad_segments.h"

#include <algorithm>

#include "base/local_failure.h"

namespace vocanta {

void to_json(nlohmann::json& json, const VADSpan& span) {
  json = nlohmann::json{{"packed_start", span.packed_start},
                        {"packed_end", span.packed_end},
                        {"source_start", span.source_start},
                        {"source_end", span.source_end}};
}

void from_json(const nlohmann::json& json, VADSpan& span) {
  json.at("packed_start").get_to(span.packed_start);
  json.at("packed_end").get_to(span.packed_end);
  json.at("source_start").get_to(span.source_start);
  json.at("source_end").get_to(span.source_end);
}

void to_json(nlohmann::json& json, const VADChunk& chunk) {
  json = nlohmann::json{{"sample_count", chunk.sample_count}, {"timeline", chunk.timeline}};
}

void from_json(const nlohmann::json& json, VADChunk& chunk) {
  json.at("sample_count").get_to(chunk.sample_count);
  json.at("timeline").get_to(chunk.timeline);
}

namespace VADSegments {
namespace {

// A place where a chunk may end: the middle of a pause on the packed timeline, weighted by the
// pause's full length in source samples.
struct CutPoint {
  int64_t position;
  int64_t weight;
};

class PackedTimeline {
 public:
  void add(int64_t source_start, int64_t source_end) {
    if (source_end <= source_start) return;
    spans_.push_back({length_, length_ + (source_end - source_start), source_start, source_end});
    length_ += source_end - source_start;
  }
  int64_t length() const { return length_; }
  const std::vector<VADSpan>& spans() const { return spans_; }

 private:
  std::vector<VADSpan> spans_;
  int64_t length_ = 0;
};

void checkSpans(const std::vector<SpeechSpan>& spans, int64_t total) {
  int64_t previous_end = 0;
  for (const SpeechSpan& span : spans) {
    if (span.start < previous_end || span.end > total || span.start >= span.end) {
      throw LocalFailure(422, "VAD 时间轴不合法");
    }
    previous_end = span.end;
  }
}

}  // namespace

std::vector<VADChunk> pack(const std::vector<SpeechSpan>& spans, int64_t total) {
  if (total <= 0 || spans.empty()) return {};
  checkSpans(spans, total);

  PackedTimeline packed;
  std::vector<CutPoint> cuts;
  int64_t previous_end = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto [start, end] = spans[i];
    if (i == 0) {
      packed.add(std::max<int64_t>(start - kContextSamples, 0), start);
    } else {
      const int64_t gap = start - previous_end;
      const int64_t pause_start = packed.length();
      if (gap > kLongPauseSamples) {
        packed.add(previous_end, previous_end + kPauseKeepSamples);
        packed.add(start - kPauseKeepSamples, start);
      } else if (gap > 0) {
        packed.add(previous_end, start);
      }
      if (gap > 0) {
        cuts.push_back({pause_start + (packed.length() - pause_start) / 2, gap});
      }
    }
    packed.add(start, end);
    previous_end = end;
  }
  packed.add(previous_end, previous_end + std::min(kContextSamples, total - previous_end));

  const std::vector<VADSpan>& timeline = packed.spans();
  const int64_t count = packed.length();
  std::vector<VADChunk> chunks;
  size_t next_cut = 0;
  size_t next_span = 0;
  for (int64_t g = 0; g < count;) {
    int64_t t = count;
    if (g + kMaxChunkSamples < count) {
      const int64_t limit = g + kMaxChunkSamples;
      while (next_cut < cuts.size() && cuts[next_cut].position <= g) ++next_cut;
      const CutPoint* best = nullptr;
      for (size_t c = next_cut; c < cuts.size() && cuts[c].position <= limit; ++c) {
        // Later cut points win ties.
        if (!best || cuts[c].weight >= best->weight) best = &cuts[c];
      }
      t = best ? best->position : limit;
    }

    VADChunk chunk;
    chunk.sample_count = t - g;
    while (next_span < timeline.size() && timeline[next_span].packed_end <= g) ++next_span;
    for (size_t s = next_span; s < timeline.size() && timeline[s].packed_start < t; ++s) {
      const VADSpan& span = timeline[s];
      const int64_t a = std::max(span.packed_start, g);
      const int64_t b = std::min(span.packed_end, t);
      VADSpan piece{a - g, b - g, span.source_start + (a - span.packed_start),
                    span.source_start + (b - span.packed_start)};
      if (!chunk.timeline.empty() && chunk.timeline.back().source_end == piece.source_start) {
        chunk.timeline.back().packed_end = piece.packed_end;
        chunk.timeline.back().source_end = piece.source_end;
      } else {
        chunk.timeline.push_back(piece);
      }
    }
    chunks.push_back(std::move(chunk));
    g = t;
  }
  return chunks;
}

}  // namespace VADSegments
}  // namespace vocanta
