/*
 * Checks VADSegments::pack in three ways: exact chunks for hand-computed inputs, the 422 failure
 * for malformed span lists, and general rules over pseudo-random speech. The last test sends
 * packed chunks through their JSON form and back. Positions are samples at 16 kHz, so 16,000 is
 * one second and 480,000 the longest chunk.
 */
#include "transcription/vad_segments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/local_failure.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The vector converts to JSON through the to_json overload for VADChunk, so a failed comparison
// prints readable field names.
std::string show(const std::vector<VADChunk>& chunks) { return nlohmann::json(chunks).dump(); }

struct PackCase {
  const char* name;
  std::vector<SpeechSpan> spans;
  int64_t total;
  // Compared whole and in order, down to each timeline span, through the defaulted operator==.
  std::vector<VADChunk> expected;
};

TEST(VADSegmentsPack, PacksSpeechIntoChunks) {
  // In the two-pause cases, pauses over 16,000 samples all shrink to 16,000, so the choice of cut
  // must rest on their source length: 30,000 beats 20,000. The cut falls mid-pause, leaving 8,000
  // on either side: speech ending at 100,000 gives a chunk up to 108,000, and the next starts at
  // 122,000, 8,000 before the speech at 130,000.
  const PackCase cases[] = {
      {"one span with context on both sides",
       {{20000, 40000}},
       100000,
       {{52000, {{0, 52000, 4000, 56000}}}}},
      {"long pause shortened, no context at the edges",
       {{0, 16000}, {48000, 64000}},
       64000,
       {{48000, {{0, 24000, 0, 24000}, {24000, 48000, 40000, 64000}}}}},
      {"speech longer than 30 s is cut hard at 480,000 samples",
       {{0, 1000000}},
       1000000,
       {{480000, {{0, 480000, 0, 480000}}},
        {480000, {{0, 480000, 480000, 960000}}},
        {40000, {{0, 40000, 960000, 1000000}}}}},
      {"the longer of two pauses is cut although it comes first",
       {{0, 100000}, {130000, 300000}, {320000, 700000}},
       700000,
       {{108000, {{0, 108000, 0, 108000}}},
        {186000, {{0, 186000, 122000, 308000}}},
        {388000, {{0, 388000, 312000, 700000}}}}},
      {"of two equal pauses the later one is cut",
       {{0, 100000}, {130000, 300000}, {330000, 700000}},
       700000,
       {{294000, {{0, 108000, 0, 108000}, {108000, 294000, 122000, 308000}}},
        {378000, {{0, 378000, 322000, 700000}}}}},
      {"a pause of exactly 1 s is kept whole, touching spans merge",
       {{16000, 32000}, {48000, 64000}, {64000, 80000}},
       80000,
       {{80000, {{0, 80000, 0, 80000}}}}},
      {"no spans", {}, 100000, {}},
      {"empty timeline", {{0, 10}}, 0, {}},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VADChunk> chunks = VADSegments::pack(c.spans, c.total);
    EXPECT_EQ(chunks, c.expected) << show(chunks);
  }
}

TEST(VADSegmentsPack, RefusesInvalidSpanLists) {
  const std::pair<const char*, std::vector<SpeechSpan>> cases[] = {
      {"overlapping", {{0, 100}, {50, 200}}}, {"out of order", {{100, 200}, {0, 50}}},
      {"beyond total", {{0, 1001}}},          {"empty span", {{10, 10}}},
      {"reversed span", {{20, 10}}},          {"negative start", {{-5, 10}}},
  };
  for (const auto& [name, spans] : cases) {
    SCOPED_TRACE(name);
    // With a total of 1000, the span ending at 1001 is too long by a single sample.
    testing::expectFailure([&spans = spans] { VADSegments::pack(spans, 1000); }, 422,
                           "VAD 时间轴不合法");
  }
}

// Whatever the speech, chunks are at most 30 s, their timelines contiguous and mapped onto
// the source one to one, in order, without any speech sample lost.
TEST(VADSegmentsPack, KeepsEverySpeechSampleOnContiguousTimelines) {
  // The constant seed repeats the same inputs on each run of a build, so a round number in a
  // failure trace can be reproduced.
  std::mt19937_64 random(42);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<SpeechSpan> spans;
    int64_t position = static_cast<int64_t>(random() % 40000);
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      // Lengths reach 700,000 samples, beyond one chunk, so hard cuts inside speech occur too.
      int64_t length = 1 + static_cast<int64_t>(random() % 700000);
      spans.push_back({position, position + length});
      // About a third of the gaps are forced to zero, which yields touching spans; gaps are never
      // negative, so the list stays valid.
      position += length + static_cast<int64_t>(random() % 50000) * (random() % 3 == 0 ? 0 : 1);
    }
    const int64_t total = position + static_cast<int64_t>(random() % 30000);
    std::vector<VADChunk> chunks = VADSegments::pack(spans, total);
    ASSERT_FALSE(chunks.empty());

    // Declared outside the chunk loop so that source order is also checked from one chunk to the
    // next.
    int64_t previous_source_end = -1;
    std::vector<SpeechSpan> covered;
    for (const VADChunk& chunk : chunks) {
      ASSERT_GT(chunk.sample_count, 0);
      ASSERT_LE(chunk.sample_count, 480000);
      ASSERT_FALSE(chunk.timeline.empty());
      int64_t packed = 0;
      for (const VADSpan& span : chunk.timeline) {
        ASSERT_EQ(span.packed_start, packed);
        ASSERT_LT(span.packed_start, span.packed_end);
        ASSERT_EQ(span.source_end - span.source_start, span.packed_end - span.packed_start);
        // A gap is allowed here because shortened pauses drop source samples, but going back or
        // overlapping is not.
        ASSERT_GE(span.source_start, previous_source_end);
        ASSERT_GE(span.source_start, 0);
        ASSERT_LE(span.source_end, total);
        previous_source_end = span.source_end;
        packed = span.packed_end;
        covered.push_back({span.source_start, span.source_end});
      }
      ASSERT_EQ(packed, chunk.sample_count);
    }
    for (const SpeechSpan& speech : spans) {
      // Walks to the end of each covering piece in turn; one pass is enough because the pieces are
      // in source order. For speech [0, 1000000) cut hard, it moves to 480,000, 960,000 and
      // 1,000,000; a missing piece would leave it short of the end.
      int64_t at = speech.start;
      for (const SpeechSpan& piece : covered) {
        if (piece.start <= at && at < piece.end) at = piece.end;
      }
      EXPECT_GE(at, speech.end) << "speech [" << speech.start << ", " << speech.end
                                << ") lost from " << at;
    }
  }
}

TEST(VADSegmentsPack, ChunksRoundTripThroughThePlanJson) {
  std::vector<VADChunk> chunks = VADSegments::pack({{0, 16000}, {48000, 64000}}, 64000);
  nlohmann::json json = chunks;
  // The keys come out alphabetically because nlohmann::json keeps objects sorted by default, not
  // in the order of the struct fields.
  EXPECT_EQ(
      json.dump(),
      R"([{"sample_count":48000,"timeline":[)"
      R"({"packed_end":24000,"packed_start":0,"source_end":24000,"source_start":0},)"
      R"({"packed_end":48000,"packed_start":24000,"source_end":64000,"source_start":40000}]}])");
  EXPECT_EQ(json.get<std::vector<VADChunk>>(), chunks);
}

}  // namespace
}  // namespace vocanta
