// The engine on a published checkpoint: openai/whisper-tiny from the model hub (fetched once by
// model-fetch into its cache) on real recordings of the shared speech folder, read in place
// with FFmpeg. Each bound is set from the reference transcriber (faster-whisper, float32, on
// the same checkpoint and audio), whose figure stands beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/av/sample_reader.h"
#include "platform/whisper/recognizer.h"
#include "testing/testing.h"

namespace vocanta::whisper {
namespace {

namespace fs = std::filesystem;

// Words (or, for Chinese, characters) of a text, lower case, punctuation dropped.
std::vector<std::string> units(const std::string& text, bool characters) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    std::string ch = text.substr(i, length);
    i += length;
    const bool cjkPunctuation = ch == "，" || ch == "。" || ch == "、" || ch == "！" ||
                                ch == "？" || ch == "：" || ch == "；";
    if (length == 1 && (std::isspace(c) || (std::ispunct(c) && c != '\''))) {
      flush();
    } else if (cjkPunctuation) {
      flush();
    } else if (length == 1 && c == '\'') {
      // "culprit's" and "culprits" count alike
    } else if (characters && length > 1) {
      flush();
      out.push_back(ch);
    } else {
      word += length == 1 ? std::string(1, static_cast<char>(std::tolower(c))) : ch;
    }
  }
  flush();
  return out;
}

double errorRate(const std::string& reference, const std::string& hypothesis, bool characters) {
  const auto r = units(reference, characters);
  const auto h = units(hypothesis, characters);
  std::vector<size_t> row(h.size() + 1);
  for (size_t j = 0; j <= h.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= r.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= h.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] != h[j - 1])});
      diagonal = up;
    }
  }
  return r.empty() ? 0.0 : static_cast<double>(row[h.size()]) / r.size();
}

std::string textOf(const Result& result) {
  std::string text;
  for (const auto& s : result.segments) text += s.text;
  return text;
}

class RealModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* bin = std::getenv("VOCANTA_TEST_BIN_DIR");
    const fs::path fetch = fs::path(bin != nullptr ? bin : "bin") / "model-fetch";
    const char* speech = std::getenv("VOCANTA_SPEECH_DIR");
    speech_ = speech != nullptr && *speech != '\0' ? speech : VOCANTA_SPEECH_DIR;
    if (!fs::exists(fetch)) {
      skip_ = "model-fetch is not built (" + fetch.string() + "): no real checkpoint";
      return;
    }
    if (!fs::exists(speech_ / "manifest.json")) {
      skip_ = "the shared speech recordings are not there (" + speech_.string() + ")";
      return;
    }
    try {
      vocanta::testing::TempDir scratch;
      folder_ = vocanta::testing::fetchCheckpoint(fetch, "openai/whisper-tiny",
                                                  scratch.path())["QUENLO_MODEL_FOLDER"];
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    recognizer_ = Recognizer::load(folder_, 2).release();
    manifest_ = new nlohmann::json(nlohmann::json::parse(std::ifstream(speech_ / "manifest.json")));
  }
  static void TearDownTestSuite() {
    delete recognizer_;
    recognizer_ = nullptr;
    delete manifest_;
    manifest_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(recognizer_, nullptr);
  }

  // The chunk the service packs from two recordings with 3 s of silence before, 4 s between
  // and 2 s after them (the silence as the speech detector leaves it on each side: about a
  // second of context after the second sentence). Gives where the second sentence starts and
  // ends in it.
  std::vector<float> twoSentenceChunk(size_t* secondStart, size_t* secondEnd) {
    const auto first = samples(entry("en_libri_1272-128104-0000"));
    const auto second = samples(entry("en_harvard_birch_canoe"));
    std::vector<float> chunk(7168, 0.0f);
    chunk.insert(chunk.end(), first.begin(), first.end());
    chunk.resize(chunk.size() + 9344, 0.0f);
    if (secondStart != nullptr) *secondStart = chunk.size();
    chunk.insert(chunk.end(), second.begin(), second.end());
    if (secondEnd != nullptr) *secondEnd = chunk.size();
    chunk.resize(chunk.size() + 16208, 0.0f);
    return chunk;
  }

  const nlohmann::json& entry(const std::string& id) {
    for (const auto& e : *manifest_) {
      if (e["id"] == id) return e;
    }
    throw std::runtime_error("no recording " + id + " in the manifest");
  }
  std::vector<float> samples(const nlohmann::json& e) {
    av::SampleReader reader(speech_ / e["file"].get<std::string>());
    return reader.read(av::kAllChannels, 0, reader.length());
  }

  static inline fs::path speech_;
  static inline fs::path folder_;
  static inline std::string skip_;
  static inline Recognizer* recognizer_ = nullptr;
  static inline nlohmann::json* manifest_ = nullptr;
};

TEST_F(RealModelTest, TranscribesRecordingsNearTheReference) {
  const struct {
    const char* id;
    double bound;
    double reference;  // faster-whisper's error rate on the same checkpoint and audio
    std::vector<float> referenceStarts;
  } cases[] = {
      {"en_jfk_inaugural", 0.10, 0.00, {0.0f}},
      {"en_libri_2412-153948-0000", 0.10, 0.00, {0.0f, 4.28f, 8.0f}},
      {"en_mfa_whisper", 0.45, 0.20, {0.0f}},
      {"de_cheetah_test", 0.35, 0.17, {0.0f}},
      {"fr_cheetah_test", 0.36, 0.18, {0.0f}},
      {"ru_deepspeech_smoke", 0.34, 0.11, {0.0f, 2.28f, 3.52f}},
      {"zh_funasr_asr_example", 0.40, 0.26, {0.0f}},  // characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& e = entry(c.id);
    const auto audio = samples(e);
    const float seconds = audio.size() / 16000.0f;
    std::vector<std::string> partials;
    const auto results = recognizer_->transcribe(
        audio, DecodingOptions{},
        [&](const std::string& partial) -> std::optional<bool> {
          partials.push_back(partial);
          return std::nullopt;
        },
        nullptr);
    ASSERT_EQ(results.size(), 1u);
    const Result& r = results[0];
    const std::string language = e["language"];
    EXPECT_EQ(r.language, language);
    const std::string text = textOf(r);
    EXPECT_LE(errorRate(e["transcript"], text, language == "zh"), c.bound)
        << "transcript: " << text << " (the reference's error rate: " << c.reference << ")";
    // Segments in order, inside the recording, each starting near one of the
    // reference's starts.
    ASSERT_FALSE(r.segments.empty());
    float last = 0;
    for (const auto& s : r.segments) {
      EXPECT_GE(s.start, last);
      EXPECT_LT(s.start, s.end);
      EXPECT_LT(s.start, seconds);
      EXPECT_LE(s.end, seconds + 0.01f);
      last = s.end;
      float nearest = 1e9f;
      for (float start : c.referenceStarts) nearest = std::min(nearest, std::abs(start - s.start));
      EXPECT_LE(nearest, 0.5f) << "a segment starts at " << s.start;
    }
    // The detokenizer never shows a broken character, in the final text or while decoding.
    for (const auto& partial : partials)
      EXPECT_THAT(partial, ::testing::Not(::testing::HasSubstr("\xEF\xBF\xBD")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\xEF\xBF\xBD")));
  }
}

// Regression: the recognizer alone wrote " you" for 10 s of silence, "Thank you for watching!"
// for white noise and "So, let's go!" for a 1 kHz tone (no-speech probability high, but the
// text confident enough for the no-speech rule).
TEST_F(RealModelTest, SilenceNoiseAndToneGiveNoText) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
  std::vector<float> silence(160000, 0.0f), noise(160000), tone(160000), shortTone(48000);
  for (auto& v : noise) v = uniform(rng);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.25f * std::sin(2 * 3.14159265f * 440.0f * i / 16000.0f);
  }
  for (size_t i = 0; i < shortTone.size(); ++i) {
    shortTone[i] = 0.25f * std::sin(2 * 3.14159265f * 1000.0f * i / 16000.0f);
  }
  const struct {
    const char* name;
    const std::vector<float>& audio;
  } cases[] = {
      {"silence", silence}, {"white noise", noise}, {"tone", tone}, {"short tone", shortTone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* language : {"", "en"}) {
      DecodingOptions options;
      if (*language != '\0') options.language = language;
      const auto results = recognizer_->transcribe(c.audio, options, nullptr, nullptr);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_TRUE(results[0].segments.empty()) << "text: " << textOf(results[0]);
    }
  }
}

// Regression: two sentences with the pause between them shortened to about a second, as speech
// detection packs them into one chunk. Tiny closes its window after the first sentence with a
// single timestamp, and the recognizer skipped the rest of the chunk, so the second sentence was
// lost; decoding now resumes at that timestamp.
TEST_F(RealModelTest, SpeechAfterAShortenedPauseIsKept) {
  size_t secondStart = 0;
  const std::vector<float> chunk = twoSentenceChunk(&secondStart, nullptr);
  for (const char* language : {"", "en"}) {
    SCOPED_TRACE(*language != '\0' ? language : "detected");
    DecodingOptions options;
    if (*language != '\0') options.language = language;
    const auto results = recognizer_->transcribe(chunk, options, nullptr, nullptr);
    ASSERT_EQ(results.size(), 1u);
    const Result& r = results[0];
    const std::string text = textOf(r);
    // reference 0.04 on the whole recording ("bridge" for "birch")
    EXPECT_LE(errorRate(std::string(entry("en_libri_1272-128104-0000")["transcript"]) + " " +
                            std::string(entry("en_harvard_birch_canoe")["transcript"]),
                        text, false),
              0.08)
        << text;
    ASSERT_GE(r.segments.size(), 2u) << text;
    EXPECT_THAT(r.segments.back().text, ::testing::HasSubstr("smooth planks"));
    // The second sentence's segment ends inside the chunk, after the second recording began.
    EXPECT_GT(r.segments.back().end, secondStart / 16000.0f);
    EXPECT_LE(r.segments.back().end, chunk.size() / 16000.0f + 0.01f);
  }
}

// Regression: after a chunk's last sentence, a window that ends with a single timestamp left the
// second or so of context after it, and decoding resumed there. large-v3-turbo wrote words into
// it on real recordings ("Okay. you", "Voila. Merci.", "Gracias.", "Let's do it." on the chunk
// below) with a no-speech probability of 0.000; tiny decoded it too ("Thanks for watching." on
// the chunk below), which only its no-speech probability (0.83) dropped. That second is not
// decoded now.
TEST_F(RealModelTest, NoWordsAfterTheSpeechEnds) {
  size_t secondEnd = 0;
  const std::vector<float> chunk = twoSentenceChunk(nullptr, &secondEnd);
  TranscriptionTrace trace;
  const auto results = recognizer_->transcribe(chunk, DecodingOptions{}, nullptr, nullptr, &trace);
  ASSERT_EQ(results.size(), 1u);
  const Result& r = results[0];
  ASSERT_FALSE(r.segments.empty());
  EXPECT_THAT(r.segments.back().text, ::testing::EndsWith("smooth planks.")) << textOf(r);
  // The last 1.5 s of the chunk hold the second sentence's last half second or less (its
  // recording ends 1.01 s before the chunk does) and the context after it: no sentence to find
  // there. Tiny's window that ended on "planks." closed at 10.00 s, 1.16 s before the end.
  const int lateFrame = static_cast<int>(chunk.size() / 160) - 150;
  ASSERT_LT(lateFrame, static_cast<int>(secondEnd / 160));
  for (const auto& window : trace.windows) {
    if (window.attempts.empty()) continue;  // judged silent by its sound, not decoded
    EXPECT_LT(window.seekFrame, lateFrame)
        << "a window decoded from " << window.seekFrame * 0.01 << " s, after the speech";
  }
}

}  // namespace
}  // namespace vocanta::whisper
