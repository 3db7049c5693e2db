#include "platform/whisper/decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace vocanta::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A small vocabulary: text 0..9, eot 10, sot 11, en 12, de 13, translate 14, transcribe 15,
// startoflm 16, startofprev 17, nospeech 18, notimestamps 19, timestamps 20..39.
SpecialTokens specials() {
  SpecialTokens s;
  s.eot = 10;
  s.sot = 11;
  s.languages = {{"en", 12}, {"de", 13}};
  s.translate = 14;
  s.transcribe = 15;
  s.startOfLm = 16;
  s.startOfPrev = 17;
  s.noSpeech = 18;
  s.noTimestamps = 19;
  s.timestampBegin = 20;
  return s;
}
constexpr int kVocab = 40;
int ts(int i) { return 20 + i; }

std::vector<float> flat(float v = 0.0f) { return std::vector<float>(kVocab, v); }

bool blocked(const std::vector<float>& logits, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (logits[i] != kNegInf) return false;
  }
  return true;
}

TEST(TimestampRulesTest, HandMadeLogits) {
  const SpecialTokens s = specials();
  std::vector<float> work(kVocab);
  struct Case {
    const char* name;
    std::vector<int> sampled;
    // expectations
    bool textBlocked;
    int firstAllowedTimestamp;  // timestamps below are blocked; kVocab: all blocked
  } cases[] = {
      {"first token must be a timestamp", {}, true, ts(0)},
      {"after an opening timestamp comes text", {ts(3)}, false, kVocab},
      {"text after text, timestamps from the next one", {ts(3), 5}, false, ts(4)},
      {"after a closing timestamp another may equal it", {ts(3), 5, ts(7)}, true, ts(7)},
      {"after a pair comes text", {ts(3), 5, ts(7), ts(7)}, false, kVocab},
      {"text after a pair, later timestamps only", {ts(3), 5, ts(7), ts(7), 6}, false, ts(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logits = flat();
    logits[2] = 5.0f;  // a strong text token, so the timestamp mass does not force timestamps
    applyTimestampRules(logits, c.sampled, s, work);
    EXPECT_EQ(logits[s.noTimestamps], kNegInf);
    EXPECT_EQ(blocked(logits, 0, s.eot), c.textBlocked);
    EXPECT_TRUE(blocked(logits, s.timestampBegin, c.firstAllowedTimestamp));
    if (c.firstAllowedTimestamp < kVocab) {
      EXPECT_NE(logits[c.firstAllowedTimestamp], kNegInf);
    }
  }
}

TEST(TimestampRulesTest, TimestampMassForcesATimestamp) {
  const SpecialTokens s = specials();
  std::vector<float> work(kVocab);
  auto logits = flat(-5.0f);
  logits[3] = 1.0f;                                       // best text token
  for (int i = ts(0); i < kVocab; ++i) logits[i] = 0.5f;  // each weaker, together stronger
  const std::vector<int> sampled = {ts(1), 4};
  applyTimestampRules(logits, sampled, s, work);
  EXPECT_TRUE(blocked(logits, 0, s.timestampBegin));
  EXPECT_NE(logits[ts(5)], kNegInf);
}

TEST(SuppressionTest, ListCoversConfigExtraAndTaskTokens) {
  const SpecialTokens s = specials();
  const auto ids = suppressionList({1, 3, 99}, {4, 1}, s, false, kVocab);
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 11, 14, 15, 16, 17, 18}));
  const auto noTs = suppressionList({}, {}, s, true, kVocab);
  EXPECT_EQ(noTs.back(), kVocab - 1);
  EXPECT_EQ(noTs.size(), 6u + 20u);
  auto logits = flat(1.0f);
  suppressTokens(logits, ids);
  EXPECT_EQ(logits[3], kNegInf);
  EXPECT_EQ(logits[2], 1.0f);
}

TEST(SelectTokenTest, GreedyAndTopK) {
  std::mt19937 rng(1);
  auto logits = flat(-10.0f);
  logits[7] = 3.0f;
  logits[2] = 2.9f;
  logits[5] = 2.8f;
  EXPECT_EQ(selectToken(logits, 0.0f, 5, rng), 7);
  std::map<int, int> counts;
  for (int i = 0; i < 3000; ++i) ++counts[selectToken(logits, 1.0f, 2, rng)];
  EXPECT_EQ(counts.size(), 2u);  // only the two best are ever drawn
  EXPECT_GT(counts[7], counts[2]);
  EXPECT_GT(counts[2], 1000);
}

TEST(CompressionRatioTest, RepetitionCompresses) {
  EXPECT_LT(compressionRatio("The quick brown fox jumps over the lazy dog."), 1.5f);
  std::string repeated;
  for (int i = 0; i < 30; ++i) repeated += " thank you";
  EXPECT_GT(compressionRatio(repeated), 2.4f);
  EXPECT_EQ(compressionRatio(""), 0.0f);
}

// Plays back scripted logits: each attempt (reset) takes the next script; each step emits one
// strong token. A script's tokens are the ones to produce after the prefill.
class ScriptedModel : public TokenModel {
 public:
  struct Script {
    std::vector<int> tokens;
    float confidence = 20.0f;  // logit margin of the scripted token
    float noSpeech = -10.0f;   // logit of no-speech at the start of transcript
  };
  explicit ScriptedModel(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}
  int vocabSize() const override { return kVocab; }
  int maxLength() const override { return 448; }
  void reset() override {
    ++attempt_;
    fed_ = 0;
  }
  void feed(std::span<const int> tokens, std::span<const int> rows, float* logits) override {
    const Script& script = scripts_[std::min<size_t>(attempt_ - 1, scripts_.size() - 1)];
    for (size_t j = 0; j < rows.size(); ++j) {
      const int position = fed_ + rows[j];  // logits after the token at this position
      float* out = logits + j * kVocab;
      std::fill(out, out + kVocab, 0.0f);
      if (position == 0) out[18] = script.noSpeech;
      const int step = position - prefillLength + 1;
      if (step >= 0) {
        const int next = step < static_cast<int>(script.tokens.size()) ? script.tokens[step] : 10;
        out[next] = script.confidence;
      } else {
        out[12] = 1.0f;  // language detection: en
        out[13] = 3.0f;  // de is likelier
      }
    }
    fed_ += static_cast<int>(tokens.size());
  }
  int attempts() const { return attempt_; }
  int prefillLength = 3;

 private:
  std::vector<Script> scripts_;
  int attempt_ = 0;
  int fed_ = 0;
};

DecodeSetup setupFor(const SpecialTokens& s) {
  DecodeSetup setup;
  setup.prefill = {s.sot, 12, s.transcribe};
  setup.suppress = suppressionList({}, {}, s, false, kVocab);
  setup.sampleLength = 30;
  return setup;
}

std::string digits(std::span<const int> tokens) {
  std::string text;
  for (int t : tokens) {
    if (t < 10) text += static_cast<char>('0' + t);
  }
  return text;
}

TEST(DecodeTest, FollowsScriptAndStopsAtEndOfText) {
  const SpecialTokens s = specials();
  ScriptedModel model({{{ts(0), 1, 2, 3, ts(5), ts(5), 4, ts(9)}}});
  std::mt19937 rng(1);
  std::vector<size_t> seen;
  const Attempt a =
      decodeAttempt(model, setupFor(s), s, 0.0f, rng, digits, [&](std::span<const int> t) {
        seen.push_back(t.size());
        return false;
      });
  EXPECT_EQ(a.tokens, (std::vector<int>{ts(0), 1, 2, 3, ts(5), ts(5), 4, ts(9)}));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_NEAR(a.avgLogProb, 0.0, 1e-3);
  EXPECT_LT(a.noSpeechProb, 1e-4);
  EXPECT_EQ(detectLanguage(model, s), 13);
}

TEST(DecodeTest, RulesOverrideTheModel) {
  const SpecialTokens s = specials();
  // The model wants text first, then a timestamp before any text, then a decreasing one:
  // the rules turn these into legal choices.
  ScriptedModel model({{{3, ts(4), 5, ts(2)}}});
  std::mt19937 rng(1);
  const Attempt a = decodeAttempt(model, setupFor(s), s, 0.0f, rng, digits, nullptr);
  ASSERT_GE(a.tokens.size(), 4u);
  EXPECT_GE(a.tokens[0], s.timestampBegin);  // forced timestamp first
  EXPECT_LT(a.tokens[1], s.eot);             // text after an opening timestamp
  EXPECT_GE(a.tokens[3], a.tokens[0]);       // never decreasing
  for (int t : a.tokens) EXPECT_NE(t, s.transcribe);
}

TEST(DecodeTest, ObserverCanStop) {
  const SpecialTokens s = specials();
  ScriptedModel model({{{ts(0), 1, 2, 3, ts(5)}}});
  std::mt19937 rng(1);
  DecodingOptions options;
  const auto attempts = decodeWithFallback(model, setupFor(s), s, options, rng, digits,
                                           [](std::span<const int> t) { return t.size() == 2; });
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(attempts[0].stopped);
  EXPECT_EQ(attempts[0].tokens.size(), 2u);
}

TEST(FallbackTest, RepetitionTriggersHigherTemperatures) {
  const SpecialTokens s = specials();
  std::vector<int> loop = {ts(0)};
  for (int i = 0; i < 25; ++i) {
    loop.push_back(1);
    loop.push_back(2);
  }
  loop.push_back(ts(10));
  ScriptedModel model({{loop}, {{ts(0), 1, 2, 3, 4, 5, ts(8)}}});
  std::mt19937 rng(1);
  DecodingOptions options;
  auto setup = setupFor(s);
  setup.sampleLength = 100;
  const auto attempts = decodeWithFallback(model, setup, s, options, rng, digits, nullptr);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GT(attempts[0].compressionRatio, 2.4f);
  EXPECT_FLOAT_EQ(attempts[0].temperature, 0.0f);
  EXPECT_FLOAT_EQ(attempts[1].temperature, 0.2f);
  EXPECT_FALSE(needsFallback(attempts[1], options));
}

TEST(FallbackTest, LowLogProbabilityTriggersFallbackUntilTheLastTemperature) {
  const SpecialTokens s = specials();
  // A flat distribution over many tokens: every pick is unlikely.
  ScriptedModel model({{{ts(0), 1, 2, 3, ts(4)}, 0.5f}});
  std::mt19937 rng(1);
  DecodingOptions options;
  const auto attempts = decodeWithFallback(model, setupFor(s), s, options, rng, digits, nullptr);
  ASSERT_EQ(attempts.size(), 6u);  // 0.0, 0.2, ... 1.0
  EXPECT_LT(attempts[0].avgLogProb, -1.0);
  EXPECT_NEAR(attempts.back().temperature, 1.0f, 1e-6);

  DecodingOptions noFallback;
  noFallback.temperatureFallbackCount = 0;
  ScriptedModel again({{{ts(0), 1, ts(4)}, 0.5f}});
  EXPECT_EQ(decodeWithFallback(again, setupFor(s), s, noFallback, rng, digits, nullptr).size(), 1u);
}

TEST(FallbackTest, SilenceIsSkippedNotRetried) {
  const SpecialTokens s = specials();
  ScriptedModel model({{{ts(0), 1, ts(4)}, 0.5f, 30.0f}});
  std::mt19937 rng(1);
  DecodingOptions options;
  const auto attempts = decodeWithFallback(model, setupFor(s), s, options, rng, digits, nullptr);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_GT(attempts[0].noSpeechProb, 0.6f);
  EXPECT_TRUE(isSilentWindow(attempts[0], options));

  Attempt confident;
  confident.noSpeechProb = 0.9f;
  confident.avgLogProb = -0.2;
  EXPECT_FALSE(isSilentWindow(confident, options));  // confident text wins over no-speech
}

TEST(FallbackTest, FirstTokenThreshold) {
  DecodingOptions options;
  Attempt a;
  a.avgLogProb = -0.1;
  a.firstTokenLogProb = -2.0;
  EXPECT_TRUE(needsFallback(a, options));
  a.firstTokenLogProb = -1.0;
  EXPECT_FALSE(needsFallback(a, options));
}

// Regression: when every temperature failed (here the first-token rule, on an uncertain
// opening timestamp), the hottest attempt was kept; on the small checkpoint it held one
// sentence of a recording of six.
TEST(FallbackTest, AllTemperaturesFailedKeepsTheBestAttemptNotTheHottest) {
  DecodingOptions options;
  auto attempt = [](float temperature, double avgLogProb, float ratio) {
    Attempt a;
    a.temperature = temperature;
    a.avgLogProb = avgLogProb;
    a.compressionRatio = ratio;
    a.firstTokenLogProb = -2.0;  // fails every attempt
    return a;
  };
  const std::vector<Attempt> failed = {attempt(0.0f, -0.38, 1.4), attempt(0.2f, -0.30, 2.9),
                                       attempt(0.4f, -0.45, 1.3), attempt(1.0f, -1.5, 0.7)};
  // The best log probability among those that do not repeat themselves.
  EXPECT_FLOAT_EQ(chosenAttempt(failed, options).temperature, 0.0f);
  // Every one repeats itself: the best of all.
  const std::vector<Attempt> repeating = {attempt(0.0f, -0.5, 3.0), attempt(0.2f, -0.4, 2.8)};
  EXPECT_FLOAT_EQ(chosenAttempt(repeating, options).temperature, 0.2f);
  // A passing last attempt is kept as it is.
  std::vector<Attempt> passed = failed;
  passed.back().firstTokenLogProb = -0.1;
  passed.back().avgLogProb = -0.9;
  EXPECT_FLOAT_EQ(chosenAttempt(passed, options).temperature, 1.0f);
}

TEST(SplitWindowTest, Cases) {
  const SpecialTokens s = specials();
  struct Piece {
    float start, end;
    size_t tokens;
  };
  struct Case {
    const char* name;
    std::vector<int> tokens;
    std::vector<Piece> pieces;
    int advance;
    bool resumesInside = false;
  } cases[] = {
      // A single closing timestamp ends the model's speech in this window, but not
      // necessarily the input's: decoding resumes there, not at the window's end.
      {"pairs then a single closing timestamp",
       {ts(0), 1, 2, ts(3), ts(3), 4, ts(7)},
       {{0.0f, 0.06f, 4}, {0.06f, 0.14f, 3}},
       14,
       true},
      {"ends inside speech: resume at the last pair",
       {ts(0), 1, ts(3), ts(4), 5, 6},
       {{0.0f, 0.06f, 3}},
       6},
      {"one segment, no pairs", {ts(1), 1, 2, ts(9)}, {{0.0f, 0.18f, 4}}, 18, true},
      // A closing timestamp at the window's end leaves nothing to resume in it.
      {"single timestamp at the window's end", {ts(0), 1, ts(1500)}, {{0.0f, 30.0f, 3}}, 3000},
      {"one segment left open", {ts(1), 1, 2}, {{0.0f, 0.02f, 3}}, 3000},
      {"no timestamps at all", {1, 2, 3}, {{0.0f, 30.0f, 3}}, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowSplit split = splitWindow(c.tokens, s, 3000);
    ASSERT_EQ(split.pieces.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_NEAR(split.pieces[i].start, c.pieces[i].start, 1e-6);
      EXPECT_NEAR(split.pieces[i].end, c.pieces[i].end, 1e-6);
      EXPECT_EQ(split.pieces[i].tokens.size(), c.pieces[i].tokens);
    }
    EXPECT_EQ(split.advanceFrames, c.advance);
    EXPECT_EQ(split.resumesInside, c.resumesInside);
  }
  // A short last window reports its own length.
  EXPECT_EQ(splitWindow(std::vector<int>{1, 2}, s, 420).pieces[0].end, 4.2f);
}

}  // namespace
}  // namespace vocanta::whisper
