#include "transcription/decode_preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

namespace vocanta {
namespace {

using namespace std::chrono_literals;

// Two kept stretches: 1.5 s of speech, then the speech after a shortened pause.
VADChunk twoSpans() {
  return VADChunk{48000, {{0, 24000, 0, 24000}, {24000, 48000, 40000, 64000}}};
}

TEST(MapChunkTime, BoundariesBelongToTheNextStartAndThePreviousEnd) {
  const VADChunk chunk = twoSpans();
  struct Case {
    double seconds;
    SegmentEdge edge;
    double expected;
  } cases[] = {
      {1.4, SegmentEdge::start, 1.4},
      {1.6, SegmentEdge::end, 2.6},
      {1.5, SegmentEdge::end, 1.5},
      {1.5, SegmentEdge::start, 2.5},
      {0.0, SegmentEdge::start, 0.0},
      {0.0, SegmentEdge::end, 0.0},
      {-2.0, SegmentEdge::start, 0.0},
      {3.0, SegmentEdge::end, 4.0},
      // Past the chunk's end: clamped to its last sample, which a start maps to the end.
      {99.0, SegmentEdge::start, 4.0},
      {1e300, SegmentEdge::end, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.seconds << (c.edge == SegmentEdge::start ? " start" : " end"));
    EXPECT_DOUBLE_EQ(mapChunkTime(chunk, c.seconds, c.edge), c.expected);
  }
}

TEST(MapChunkTime, PositionsRoundHalvesToEven) {
  // One span shifted by 10 s: the mapped position shows the rounding of the chunk position.
  const VADChunk chunk{1000, {{0, 1000, 160000, 161000}}};
  struct Case {
    double samples;
    int64_t expected;
  } cases[] = {{2.5, 2}, {3.5, 4}, {2.4999, 2}, {2.5001, 3}, {0.5, 0}, {1.5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    double mapped = mapChunkTime(chunk, c.samples / 16000.0, SegmentEdge::start);
    EXPECT_EQ(std::llround(mapped * 16000.0), 160000 + c.expected);
  }
}

TEST(MapChunkTime, NonFiniteTimesAndEmptyChunksGiveNoTime) {
  EXPECT_TRUE(std::isnan(mapChunkTime(twoSpans(), NAN, SegmentEdge::start)));
  EXPECT_TRUE(std::isnan(mapChunkTime(twoSpans(), INFINITY, SegmentEdge::end)));
  EXPECT_TRUE(std::isnan(mapChunkTime(VADChunk{}, 1.0, SegmentEdge::end)));
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(100s);
  DecodePreviewAccumulator::Clock function() {
    return [this] { return now; };
  }
};

TEST(DecodePreviewAccumulator, ThrottlesUnchangedBlankAndHastyTexts) {
  FakeClock clock;
  DecodePreviewAccumulator accumulator({}, 60000, twoSpans(), "en", clock.function());

  auto first = accumulator.decoding("  hello \n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1);
  EXPECT_EQ(first->text, "hello");
  EXPECT_FALSE(first->confirmed);
  EXPECT_TRUE(first->cues.empty());

  clock.now += 200ms;
  EXPECT_FALSE(accumulator.decoding("hello")) << "same text 0.2 s later";
  EXPECT_FALSE(accumulator.decoding(" \n\t ")) << "only white space";
  EXPECT_FALSE(accumulator.decoding("")) << "empty";

  auto second = accumulator.decoding("hello there");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2);
  clock.now += 50ms;
  EXPECT_FALSE(accumulator.decoding("hello there, you")) << "a new text 0.05 s later";
  clock.now += 50ms;
  auto third = accumulator.decoding("hello there, you");
  ASSERT_TRUE(third) << "exactly 0.1 s after the last one sent";
  EXPECT_EQ(third->sequence, 3);
}

TEST(DecodePreviewAccumulator, ConfirmationMapsTimesAndClearsTheLastText) {
  FakeClock clock;
  // One segment from an earlier chunk, already on the recording timeline.
  DecodePreviewAccumulator accumulator({{0.2, 0.9, "before"}}, 5000, twoSpans(), "en",
                                       clock.function());
  ASSERT_TRUE(accumulator.decoding("partial words"));

  DecodePreview confirmed = accumulator.confirm({{1.4, 1.6, " across "}, {1.5, 2.0, "later"}});
  EXPECT_EQ(confirmed.sequence, 2);
  EXPECT_TRUE(confirmed.confirmed);
  EXPECT_EQ(confirmed.text, "");
  ASSERT_EQ(confirmed.cues.size(), 3u);
  EXPECT_EQ(confirmed.cues[0], (Cue{1, 200, 900, "before", std::nullopt}));
  EXPECT_EQ(confirmed.cues[1], (Cue{2, 1400, 2600, "across", std::nullopt}));
  EXPECT_EQ(confirmed.cues[2], (Cue{3, 2500, 3000, "later", std::nullopt}));

  // The text seen just before the confirmation counts as new again, once 0.1 s has passed
  // since the last partial text (a confirmation does not restart the throttle).
  clock.now += 60ms;
  EXPECT_FALSE(accumulator.decoding("partial words"));
  clock.now += 40ms;
  auto again = accumulator.decoding("partial words");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sequence, 3);
  EXPECT_EQ(again->cues.size(), 3u) << "partial updates carry every cue known so far";
}

TEST(DecodePreviewAccumulator, WithoutMappingTimesAreKept) {
  DecodePreviewAccumulator accumulator({}, 10000, std::nullopt);
  DecodePreview update = accumulator.confirm({{1.25, 2.5, "x"}});
  ASSERT_EQ(update.cues.size(), 1u);
  EXPECT_EQ(update.cues[0].start_ms, 1250);
  EXPECT_EQ(update.cues[0].end_ms, 2500);
}

TEST(DecodePreviewAccumulator, PreviewIsWrittenInTheNoteScript) {
  FakeClock clock;
  // The earlier chunk's segment was converted when the job collected it.
  DecodePreviewAccumulator accumulator({{0.2, 0.9, "以前的軟體"}}, 5000, twoSpans(), "zh-TW",
                                       clock.function());
  auto partial = accumulator.decoding(" 我们在网络上下载 ");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->text, "我們在網路上下載");

  DecodePreview confirmed = accumulator.confirm({{1.4, 1.6, "下载视频"}, {1.7, 2.0, "OK 3.5%"}});
  ASSERT_EQ(confirmed.cues.size(), 3u);
  EXPECT_EQ(confirmed.cues[0].text, "以前的軟體");
  EXPECT_EQ(confirmed.cues[1].text, "下載影片");
  EXPECT_EQ(confirmed.cues[2].text, "OK 3.5%");
  clock.now += 100ms;
  auto next = accumulator.decoding("打印机");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "印表機");
  EXPECT_EQ(next->cues, confirmed.cues);

  DecodePreviewAccumulator simplified({}, 5000, std::nullopt, "zh-CN", clock.function());
  EXPECT_EQ(simplified.decoding("後來他說")->text, "后来他说");
  EXPECT_EQ(simplified.confirm({{0.1, 0.5, "網絡"}}).cues.at(0).text, "网络");

  DecodePreviewAccumulator asRecognized({}, 5000, std::nullopt, "zh", clock.function());
  EXPECT_EQ(asRecognized.decoding("後来他说")->text, "後来他说");
  EXPECT_EQ(asRecognized.confirm({{0.1, 0.5, "網络"}}).cues.at(0).text, "網络");
}

// The recognizer may call both callbacks from its threads at once: every update gets its own
// number, and the numbers issued are exactly 1 … n.
TEST(DecodePreviewAccumulator, ConcurrentReportsGetDistinctSequenceNumbers) {
  std::atomic<int64_t> ticks{0};
  DecodePreviewAccumulator accumulator({}, 600000, twoSpans(), "auto", [&ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks.fetch_add(1)));
  });
  std::mutex lock;
  std::vector<int64_t> sequences;
  auto record = [&](int64_t sequence) {
    std::lock_guard guard(lock);
    sequences.push_back(sequence);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          std::string text = std::to_string(t * 1000 + i);
          if (auto u = accumulator.decoding(text)) {
            record(u->sequence);
          }
        } else {
          record(accumulator.confirm({{0.1, 0.2, "w"}}).sequence);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int64_t> distinct(sequences.begin(), sequences.end());
  EXPECT_EQ(distinct.size(), sequences.size());
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), static_cast<int64_t>(sequences.size()));
}

}  // namespace
}  // namespace vocanta
