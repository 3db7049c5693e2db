#include "platform/whisper/recognizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>

#include "platform/whisper/model.h"
#include "platform/whisper/safetensors.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/temp_dir.h"

namespace vocanta::whisper {
namespace {

using ::testing::HasSubstr;

class RecognizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new vocanta::testing::TempDir();
    synthetic::writeCheckpoint(*root_ / "f16", synthetic::tinyConfig(), DType::kF16, 5);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // A fresh copy of the checkpoint to damage.
  std::filesystem::path copy(const std::string& name) {
    const auto dir = *root_ / name;
    std::filesystem::remove_all(dir);
    std::filesystem::copy(*root_ / "f16", dir);
    return dir;
  }
  // A buzz that rises and falls three times a second, as voiced syllables do (steady sound, or
  // a narrow tone, is skipped as holding no speech before the model sees it).
  static std::vector<float> tone(double seconds) {
    std::vector<float> s(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = i / 16000.0;
      const double saw = 2 * (150 * t - std::floor(150 * t)) - 1;  // harmonics up to 8 kHz
      s[i] = static_cast<float>(0.3 * saw * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)));
    }
    return s;
  }
  static vocanta::testing::TempDir* root_;
};
vocanta::testing::TempDir* RecognizerTest::root_ = nullptr;

TEST_F(RecognizerTest, LoadsEveryWeightTypeToTheSameModel) {
  synthetic::writeCheckpoint(*root_ / "bf16", synthetic::tinyConfig(), DType::kBF16, 5);
  synthetic::writeCheckpoint(*root_ / "f32", synthetic::tinyConfig(), DType::kF32, 5);
  DecodingOptions options;
  options.language = "en";
  options.temperatureFallbackCount = 0;
  options.sampleLength = 12;
  const auto audio = tone(2.0);
  for (const char* variant : {"f16", "bf16", "f32"}) {
    SCOPED_TRACE(variant);
    auto recognizer = Recognizer::load(*root_ / variant, 2);
    EXPECT_EQ(recognizer->maxTokenContext(), 224);
    TranscriptionTrace trace;
    const auto results = recognizer->transcribe(audio, options, nullptr, nullptr, &trace);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].language, "en");
    ASSERT_EQ(trace.windows.size(), 1u);
    EXPECT_EQ(trace.melHead.size(), 10u);
  }
}

TEST_F(RecognizerTest, TranscribesWithCallbacksAndDetectsLanguage) {
  auto recognizer = Recognizer::load(*root_ / "f16", 2);
  DecodingOptions options;  // the service's set: detect, fallback, timestamps
  options.sampleLength = 16;
  std::vector<std::string> partials;
  std::vector<Segment> confirmed;
  TranscriptionTrace trace;
  const auto audio = tone(3.0);
  const auto results = recognizer->transcribe(
      audio, options,
      [&](const std::string& text) -> std::optional<bool> {
        partials.push_back(text);
        return std::nullopt;
      },
      [&](const std::vector<Segment>& segments) {
        confirmed.insert(confirmed.end(), segments.begin(), segments.end());
      },
      &trace);
  ASSERT_EQ(results.size(), 1u);
  const Result& r = results[0];
  EXPECT_THAT((std::vector<std::string>{"en", "zh", "de"}), ::testing::Contains(r.language));
  EXPECT_EQ(trace.language, r.language);
  EXPECT_FALSE(partials.empty());
  // Segment callbacks deliver exactly the returned segments, in order, inside the audio.
  ASSERT_EQ(confirmed.size(), r.segments.size());
  for (size_t i = 0; i < confirmed.size(); ++i) {
    EXPECT_EQ(confirmed[i].text, r.segments[i].text);
    EXPECT_LT(r.segments[i].start, r.segments[i].end);
    EXPECT_GE(r.segments[i].start, 0.0f);
  }
  for (const auto& w : trace.windows) {
    EXPECT_GE(w.attempts.size(), 1u);
    EXPECT_LE(w.attempts.size(), 6u);
  }
  EXPECT_GT(trace.decodedTokens, 0);

  // Same input, same options: the same answer (sampling is seeded per call).
  const auto again = recognizer->transcribe(audio, options, nullptr, nullptr);
  ASSERT_EQ(again[0].segments.size(), r.segments.size());
  for (size_t i = 0; i < r.segments.size(); ++i)
    EXPECT_EQ(again[0].segments[i].text, r.segments[i].text);
}

TEST_F(RecognizerTest, ProgressCanStopAndEmptyInputGivesNothing) {
  auto recognizer = Recognizer::load(*root_ / "f16", 2);
  DecodingOptions options;
  options.language = "de-DE";
  int calls = 0;
  TranscriptionTrace trace;
  recognizer->transcribe(
      tone(1.0), options, [&](const std::string&) -> std::optional<bool> { return ++calls == 3; },
      nullptr, &trace);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(trace.windows.size(), 1u);
  EXPECT_EQ(trace.windows[0].attempts.size(), 1u);
  EXPECT_EQ(trace.language, "de");

  const auto empty = recognizer->transcribe({}, DecodingOptions{}, nullptr, nullptr);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].segments.empty());

  options.language = "klingon";
  EXPECT_THROW(recognizer->transcribe(tone(1.0), options, nullptr, nullptr), std::invalid_argument);
}

TEST_F(RecognizerTest, UnloadIsIdempotentAndFinal) {
  auto recognizer = Recognizer::load(*root_ / "f16", 2);
  EXPECT_TRUE(recognizer->loaded());
  recognizer->unload();
  recognizer->unload();
  EXPECT_FALSE(recognizer->loaded());
  EXPECT_THROW(recognizer->transcribe(tone(1.0), DecodingOptions{}, nullptr, nullptr),
               std::runtime_error);
}

TEST_F(RecognizerTest, LoadErrorsNameTheProblem) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* message;
  } cases[] = {
      {"missing config", [](auto& d) { std::filesystem::remove(d / "config.json"); },
       "config.json"},
      {"bad config json", [](auto& d) { std::ofstream(d / "config.json") << "{\"d_model\":"; },
       "not valid JSON"},
      {"config key missing",
       [](auto& d) {
         auto c = synthetic::configJson(synthetic::tinyConfig());
         c.erase("decoder_layers");
         std::ofstream(d / "config.json") << c.dump();
       },
       "decoder_layers"},
      {"wrong shape in config",
       [](auto& d) {
         auto c = synthetic::configJson(synthetic::tinyConfig());
         c["decoder_ffn_dim"] = 128;
         std::ofstream(d / "config.json") << c.dump();
       },
       "model.decoder.layers.0.fc1.weight has shape [64, 32], expected [128, 32]"},
      {"huge shape in config is refused before allocating",
       [](auto& d) {
         auto c = synthetic::configJson(synthetic::tinyConfig());
         c["d_model"] = 1 << 20;
         c["encoder_ffn_dim"] = 1 << 24;
         std::ofstream(d / "config.json") << c.dump();
       },
       "model.encoder.conv1.weight has shape [32, 80, 3], expected [1048576, 80, 3]"},
      {"missing weights", [](auto& d) { std::filesystem::remove(d / "model.safetensors"); },
       "model.safetensors"},
      {"truncated weights",
       [](auto& d) {
         const auto p = d / "model.safetensors";
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 100);
       },
       "lies outside the file"},
      {"bad header",
       [](auto& d) {
         std::fstream f(d / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(8);
         f << "XXXX";
       },
       "not valid JSON"},
      {"missing tokenizer",
       [](auto& d) {
         std::filesystem::remove(d / "tokenizer.json");
         std::filesystem::remove(d / "vocab.json");
       },
       "vocab.json"},
      {"mel bins disagree",
       [](auto& d) {
         std::ofstream(d / "preprocessor_config.json") << synthetic::preprocessorJson(128).dump();
       },
       "feature_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = copy("damaged");
    c.damage(dir);
    try {
      Recognizer::load(dir, 2);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  EXPECT_THROW(Recognizer::load(*root_ / "absent", 2), std::runtime_error);
}

// Regression: an English-only checkpoint (".en") was prompted like a multilingual one, with
// the transcribe token after the start of transcript, and answered with a lone timestamp: no
// text at all. Its prompt is the start of transcript alone; it knows English only.
TEST_F(RecognizerTest, EnglishOnlyCheckpointPromptsWithTheStartOfTranscriptAlone) {
  const auto dir = copy("english");
  nlohmann::json generation = nlohmann::json::parse(std::ifstream(dir / "generation_config.json"));
  const int sot = generation["decoder_start_token_id"];
  const int transcribe = generation["task_to_id"]["transcribe"];
  const int english = generation["lang_to_id"]["<|en|>"];
  generation.erase("lang_to_id");
  generation.erase("task_to_id");
  generation["is_multilingual"] = false;
  std::ofstream(dir / "generation_config.json", std::ios::trunc) << generation.dump();

  DecodingOptions options;
  options.temperatureFallbackCount = 0;
  options.sampleLength = 4;
  const auto audio = tone(1.0);
  auto englishOnly = Recognizer::load(dir, 2);
  for (const std::optional<std::string>& language :
       {std::optional<std::string>(), std::optional<std::string>("en-US")}) {
    options.language = language;
    TranscriptionTrace trace;
    const auto results = englishOnly->transcribe(audio, options, nullptr, nullptr, &trace);
    EXPECT_EQ(results[0].language, "en");
    ASSERT_EQ(trace.windows.size(), 1u);
    EXPECT_EQ(trace.windows[0].prompt, std::vector<int>{sot});
  }
  options.language = "de";
  EXPECT_THROW(englishOnly->transcribe(audio, options, nullptr, nullptr), std::invalid_argument);

  // The multilingual checkpoint it was made from: start, language, task.
  options.language = "en";
  TranscriptionTrace trace;
  Recognizer::load(*root_ / "f16", 2)->transcribe(audio, options, nullptr, nullptr, &trace);
  ASSERT_EQ(trace.windows.size(), 1u);
  EXPECT_EQ(trace.windows[0].prompt, (std::vector<int>{sot, english, transcribe}));
}

// A checkpoint with an output projection of its own ("proj_out.weight") scores with it; one
// whose projection equals the embedding gives the tied model's answer.
TEST_F(RecognizerTest, SeparateOutputProjectionIsUsed) {
  const auto config = synthetic::tinyConfig();
  const SafetensorsFile original = SafetensorsFile::open(*root_ / "f16" / "model.safetensors");
  auto rewrite = [&](const std::filesystem::path& dir, bool sameAsEmbedding) {
    std::vector<NamedTensor> tensors;
    for (const auto& [name, shape] : checkpointLayout(config)) {
      NamedTensor t{name, DType::kF16, shape, {}};
      t.values.resize(original.find(name)->elements());
      original.find(name)->toFloat(t.values.data());
      tensors.push_back(std::move(t));
    }
    NamedTensor proj = tensors[0];
    for (const auto& t : tensors) {
      if (t.name == "model.decoder.embed_tokens.weight") proj = t;
    }
    proj.name = "proj_out.weight";
    if (!sameAsEmbedding) {
      for (size_t i = 0; i < proj.values.size(); ++i) proj.values[i] = (i % 7) * 0.25f - 0.75f;
    }
    tensors.push_back(std::move(proj));
    writeSafetensors(dir / "model.safetensors", tensors);
  };
  const auto tied = copy("tied-copy");
  rewrite(tied, true);
  const auto own = copy("own-projection");
  rewrite(own, false);

  DecodingOptions options;
  options.language = "en";
  options.temperatureFallbackCount = 0;
  options.sampleLength = 8;
  const auto audio = tone(1.0);
  auto tokens = [&](const std::filesystem::path& dir) {
    TranscriptionTrace trace;
    Recognizer::load(dir, 2)->transcribe(audio, options, nullptr, nullptr, &trace);
    return trace.windows.at(0).attempts.at(0).tokens;
  };
  const auto reference = tokens(*root_ / "f16");
  EXPECT_EQ(tokens(tied), reference);
  EXPECT_NE(tokens(own), reference);
}

// Regression: text the model placed in the padding after a short input came back as segments
// after its end (random weights: 12 to 29 s into a 6.8 s chunk), which the service maps onto
// the chunk's last instant and drops, losing the chunk's text.
TEST_F(RecognizerTest, NoSegmentLiesPastTheInput) {
  const auto dir = copy("never-ending");
  nlohmann::json generation = nlohmann::json::parse(std::ifstream(dir / "generation_config.json"));
  generation["suppress_tokens"].push_back(generation["eos_token_id"]);
  std::ofstream(dir / "generation_config.json", std::ios::trunc) << generation.dump();
  DecodingOptions options;
  options.language = "en";
  options.temperatureFallbackCount = 0;
  const auto audio = tone(1.5);
  const auto results = Recognizer::load(dir, 2)->transcribe(audio, options, nullptr, nullptr);
  for (const auto& segment : results[0].segments) {
    EXPECT_LT(segment.start, 1.5f);
    EXPECT_LE(segment.end, 1.5f);
  }
}

// The service's precision setting: an unknown value is refused by name; f32 is honoured.
TEST_F(RecognizerTest, PrecisionSettingIsReadAtLoad) {
  const auto dir = copy("precision");
  setenv("VOCANTA_WHISPER_PRECISION", "f8", 1);
  try {
    Recognizer::load(dir, 2);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("VOCANTA_WHISPER_PRECISION: unknown precision \"f8\""));
  }
  setenv("VOCANTA_WHISPER_PRECISION", "f32", 1);
  EXPECT_EQ(Recognizer::load(dir, 2)->precision(), Precision::kF32);
  unsetenv("VOCANTA_WHISPER_PRECISION");
}

}  // namespace
}  // namespace vocanta::whisper
