#include "transcription/cues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vocanta {
namespace {

TEST(NormalizedCuesTest, DropsBackwardsAndBlankSegmentsAndClampsToDuration) {
  std::vector<Cue> cues =
      normalizedCues({{2.0, 1.0, "word"}, {1.0, 2.0, "  "}, {0.5, 1.2, " word\n"}}, 1000);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0], (Cue{1, 500, 1000, "word", std::nullopt}));
}

TEST(NormalizedCuesTest, ControlCharactersOfTheRecognizerAreStripped) {
  std::vector<Cue> cues = normalizedCues({{0.0, 1.0, std::string("one\0two\x1B[2J", 11)},
                                          {1.0, 2.0, std::string("\0\x07", 2)},
                                          {2.0, 3.0, "tab\there\xC2\x85"}},
                                         5000);
  ASSERT_EQ(cues.size(), 2u) << "a segment of controls only is blank";
  EXPECT_EQ(cues[0].text, "onetwo[2J");
  EXPECT_EQ(cues[1].text, "tab here");
}

TEST(NormalizedCuesTest, SegmentRoundingToNothingIsDropped) {
  EXPECT_TRUE(normalizedCues({{-0.3, 0.0004, "x"}}, 5000).empty());
}

TEST(NormalizedCuesTest, EqualStartsKeepInputOrderAndIdsHaveNoGaps) {
  std::vector<Cue> cues = normalizedCues({{3.0, 4.0, "c"},
                                          {1.0, 2.0, "a"},
                                          {1.0, 1.5, "b"},
                                          {0.2, 0.1, "dropped"},
                                          {5.0, 6.0, "beyond the end"},
                                          {3.5, 3.8, "overlap kept"}},
                                         5000);
  ASSERT_EQ(cues.size(), 4u);
  EXPECT_EQ(cues[0], (Cue{1, 1000, 2000, "a", std::nullopt}));
  EXPECT_EQ(cues[1], (Cue{2, 1000, 1500, "b", std::nullopt}));
  EXPECT_EQ(cues[2], (Cue{3, 3000, 4000, "c", std::nullopt}));
  EXPECT_EQ(cues[3], (Cue{4, 3500, 3800, "overlap kept", std::nullopt}));
}

TEST(NormalizedCuesTest, RoundsHalvesAwayFromZeroAndSurvivesNonFiniteTimes) {
  double inf = std::numeric_limits<double>::infinity();
  double nan = std::nan("");
  std::vector<Cue> cues = normalizedCues({{nan, 1.0, "nan start"},
                                          {0.0, inf, "infinite end"},
                                          {0.0625, 0.1875, "halves"},
                                          {1.0, nan, "nan end"},
                                          {2.0, 1e300, "huge end"}},
                                         10000);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].start_ms, 63);
  EXPECT_EQ(cues[0].end_ms, 188);
  EXPECT_EQ(cues[1].start_ms, 2000);
  EXPECT_EQ(cues[1].end_ms, 10000);
  EXPECT_TRUE(normalizedCues({}, 1000).empty());
}

}  // namespace
}  // namespace vocanta
