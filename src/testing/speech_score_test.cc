/*
 * Checks the scorer through its public functions with two tables of cases. One gives the exact
 * normalised string for a text and its language; the other gives edits and units, from which the
 * expected rate is worked out. An empty reference is checked apart from the tables.
 */
#include "testing/speech_score.h"

#include <gtest/gtest.h>

namespace vocanta::testing {
namespace {

TEST(SpeechScoreTest, NormalisesCasePunctuationNumbersAndScript) {
  struct Case {
    const char* text;
    const char* language;
    const char* normalized;
  };
  // Whole strings are compared, so spacing is pinned too: the double space and the non-breaking
  // hyphen in the "twenty-one" case must each end as one space.
  const Case cases[] = {
      {"Mr. Quilter is the apostle, and we are glad.", "en",
       "mr quilter is the apostle and we are glad"},
      {"It's the culprit’s name", "en", "its the culprits name"},
      {"Today only platforms 1 and 3", "en", "today only platforms one and three"},
      {"10001-902, oh two", "en", "one zero zero zero one nine zero two zero two"},
      {"twenty-one  ninety\u2011nine", "en", "twenty one ninety nine"},
      {"ＡＢＣ！", "en", "abc"},
      {"Straße 3", "de", "strasse three"},
      {"Les deux autres sont situés", "fr", "les deux autres sont situés"},
      {"бедняга, Ребят!", "ru", "бедняга ребят"},
      {"希望你以后能够做的比我还好呦。", "zh", "希 望 你 以 后 能 够 做 的 比 我 还 好 呦"},
      {"我認為跑步，最重要", "zh", "我 认 为 跑 步 最 重 要"},
      {"1 2線城市", "zh", "一 二 线 城 市"},
      {"無論你提出", "yue", "无 论 你 提 出"},
      {"客観的実在の知識。", "ja", "客 観 的 実 在 の 知 識"},
      {"", "en", ""},
  };
  for (const Case& c : cases) {
    // Names the failing text, since all cases share one assertion line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalizedForScoring(c.text, c.language), c.normalized);
  }
}

// The cases of asr-bench's own scoring test, so that both scorers are seen to count alike.
TEST(SpeechScoreTest, CountsEditsOverTheReferenceLengthAsTheBenchmarkDoes) {
  struct Case {
    const char* language;
    const char* reference;
    const char* hypothesis;
    int edits;
    int units;
  };
  // In the Cantonese case the traditional characters fold away and just 嘅 against 的 remains, so 1
  // edit over 10 units expects 0.1.
  const Case cases[] = {
      {"en", "Today only platforms one and three are used.",
       "today, only platforms 1 and 3 are used", 0, 8},
      {"en", "one zero zero zero one nine oh two", "10001-902", 0, 8},
      {"en", "It's the culprit's name", "its the culprits name!", 0, 4},
      {"en", "I'M ABIGAIL", "I'm Abigail.", 0, 2},
      {"en", "what joy there is in living", "what joy is in living", 1, 6},
      {"de", "Die Werbung vermittelt einen falschen Eindruck.",
       "Die Werbung vermittelt ein falschen Eindruck.", 1, 6},
      {"zh", "我想问我在滨海新区有房", "我想問我在濱海新區有房。", 0, 11},
      {"yue", "无论你提出任何嘅要求", "無論你提出任何的要求", 1, 10},
      {"zh", "一二线城市", "1 2線城市", 0, 5},
      {"ja", "客観的実在の判断的知識が成立するのである。",
       "客観的実在の判断的知識が成立するのである", 0, 20},
      {"ko", "그는 이리저리 피하면서", "", 3, 3},
      // Insertions count too: more than the reference's length is possible.
      {"en", "one two", "thank you for watching", 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reference) + " / " + c.hypothesis);
    // The cast forces floating-point division; as integers, 1 / 6 would give 0.
    EXPECT_DOUBLE_EQ(errorRate(c.reference, c.hypothesis, c.language),
                     static_cast<double>(c.edits) / c.units);
  }
  // These have no units to divide by, so they cannot be rows of the table.
  EXPECT_EQ(errorRate("", "", "en"), 0.0);
  EXPECT_EQ(errorRate("", "words", "en"), 1.0);
}

}  // namespace
}  // namespace vocanta::testing
