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
  const Case cases[] = {
      {"Mr. Quilter is the apostle, and we are glad.", "en",
       "mr quilter is the apostle and we are glad"},
      {"My father has revealed the culprit's name.", "en",
       "my father has revealed the culprits name"},
      {"Today only platforms 1 and 3 are used.", "en",
       "today only platforms one and three are used"},
      {"1,000 people, 21 boats, 1803 and 007", "en",
       "one thousand people twenty one boats one thousand eight hundred three and zero zero seven"},
      {"twenty-one  ninety\u2011nine", "en", "twenty one ninety nine"},
      {"ＡＢＣ！", "en", "abc"},
      {"Der hinter diesem Portal liegenden Raum", "de", "der hinter diesem portal liegenden raum"},
      {"Les deux autres sont situés au bord de la mer jaune.", "fr",
       "les deux autres sont situés au bord de la mer jaune"},
      {"бедняга, Ребят!", "ru", "бедняга ребят"},
      {"Straße 3", "de", "strasse 3"},
      {"希望你以后能够做的比我还好呦。", "zh", "希 望 你 以 后 能 够 做 的 比 我 还 好 呦"},
      {"我認為跑步，最重要", "zh", "我 认 为 跑 步 最 重 要"},
      {"一二线城市", "zh", "1 2 线 城 市"},
      {"12線城市", "zh", "1 2 线 城 市"},
      {"客観的実在の判断的知識が成立するのである。", "ja",
       "客 観 的 実 在 の 判 断 的 知 識 が 成 立 す る の で あ る"},
      {"", "en", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalizedForScoring(c.text, c.language), c.normalized);
  }
}

TEST(SpeechScoreTest, CountsEditsOverTheReferenceLength) {
  struct Case {
    const char* reference;
    const char* hypothesis;
    const char* language;
    double rate;
  };
  const Case cases[] = {
      {"The birch canoe slid on the smooth planks.", "the birch canoe slid on the smooth planks",
       "en", 0.0},
      // One substitution and one deletion in eight words.
      {"The birch canoe slid on the smooth planks.", "The bird canoe slid on smooth planks.", "en",
       2.0 / 8},
      // Insertions count too: more than the reference's length is possible.
      {"one two", "thank you for watching", "en", 2.0},
      {"Today only platforms one and three", "Today only platforms 1 and 3", "en", 0.0},
      // Characters for Chinese, after folding the script: one wrong character in eleven.
      {"我想问我在滨海新区有房", "我想問我在冰海新區有房", "zh", 1.0 / 11},
      {"", "", "en", 0.0},
      {"", "words", "en", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reference) + " / " + c.hypothesis);
    EXPECT_DOUBLE_EQ(errorRate(c.reference, c.hypothesis, c.language), c.rate);
  }
}

}  // namespace
}  // namespace vocanta::testing
