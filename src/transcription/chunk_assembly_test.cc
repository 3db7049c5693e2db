#include "transcription/chunk_assembly.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/local_failure.h"
#include "platform/av/testing/media_fixtures.h"
#include "transcription/chunk_plan.h"
#include "transcription/recognition_options.h"

namespace vocanta {
namespace {

// Part 0: slot [0, 32000) whose file ends at 30000. Part 1: slot [32000, 64000) whose audio
// starts 1 s late, at 48000.
std::vector<SourceRange> twoParts() {
  return {placeSourceRange("a.wav", 0, 32000, 0, 30000),
          placeSourceRange("b.m4a", 32000, 32000, 16000, 40000)};
}

// Sample values tell where they were read: range × 100000 + position in the file.
struct RampReader {
  int64_t error = 0;  // added to the count of every read
  std::vector<std::tuple<size_t, int64_t, int64_t>> reads;
  std::vector<float> operator()(size_t range, int64_t start, int64_t end) {
    reads.emplace_back(range, start, end);
    std::vector<float> out;
    for (int64_t p = start; p < end + error; ++p)
      out.push_back(static_cast<float>(range * 100000 + p));
    return out;
  }
};

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const LocalFailure& failure) {
    return std::to_string(failure.status()) + " " + failure.message();
  }
  return "no failure";
}

TEST(PlaceSourceRange, AudioLiesInsideTheSlot) {
  const auto ranges = twoParts();
  EXPECT_EQ(ranges[0].audio_start, 0);
  EXPECT_EQ(ranges[0].audio_end, 30000) << "the file is shorter than the slot";
  EXPECT_EQ(ranges[1].timeline_start, 32000);
  EXPECT_EQ(ranges[1].timeline_end, 64000);
  EXPECT_EQ(ranges[1].audio_start, 48000);
  EXPECT_EQ(ranges[1].audio_end, 64000) << "the file is longer than what is left of the slot";
}

TEST(AssembleChunk, ReadsEachPartAndFillsSilenceWhereNoAudioIs) {
  const auto ranges = twoParts();
  // Across the end of part 0's audio, its slot end and part 1's late start; then part 1's start.
  const VADChunk chunk{12000, {{0, 8000, 26000, 34000}, {8000, 12000, 46000, 50000}}};
  RampReader reader;
  const std::vector<float> samples = assembleChunk(chunk, ranges, std::ref(reader));
  ASSERT_EQ(samples.size(), 12000u);
  for (int64_t i = 0; i < 4000; ++i) ASSERT_EQ(samples[i], 26000 + i) << i;
  for (int64_t i = 4000; i < 10000; ++i) ASSERT_EQ(samples[i], 0.0f) << i;
  for (int64_t i = 10000; i < 12000; ++i) ASSERT_EQ(samples[i], 100000 + (i - 10000)) << i;
  // Only what the chunk needs is read, positions counted from each file's first sample.
  using Read = std::tuple<size_t, int64_t, int64_t>;
  EXPECT_EQ(reader.reads, (std::vector<Read>{{0, 26000, 30000}, {1, 0, 2000}}));
}

TEST(AssembleChunk, ReadsOffByUpToTheToleranceAreMadeUp) {
  const auto ranges = twoParts();
  const VADChunk chunk{10000, {{0, 10000, 10000, 20000}}};
  struct Case {
    int64_t error;
    const char* expected;
  } cases[] = {{2400, "no failure"},
               {-2400, "no failure"},
               {2401, "422 转录音频时间轴不一致"},
               {-2401, "422 转录音频时间轴不一致"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RampReader reader;
    reader.error = c.error;
    std::vector<float> samples;
    EXPECT_EQ(failureOf([&] { samples = assembleChunk(chunk, ranges, std::ref(reader)); }),
              c.expected);
    if (std::string(c.expected) == "no failure") {
      ASSERT_EQ(samples.size(), 10000u);
      EXPECT_EQ(samples[0], 10000.0f);
      EXPECT_EQ(samples[9999], c.error < 0 ? 0.0f : 19999.0f) << "short reads end in silence";
    }
  }
}

TEST(AssembleChunk, ChunksThatDoNotAddUpAreRefused) {
  const auto ranges = twoParts();
  RampReader reader;
  const VADChunk cases[] = {
      {12001, {{0, 12000, 0, 12000}}},     // the timeline is shorter than the chunk
      {1000, {{0, 1000, 70000, 71000}}},   // beyond every part
      {480001, {{0, 480001, 0, 480001}}},  // longer than the recognizer's window
  };
  for (const VADChunk& chunk : cases) {
    SCOPED_TRACE(chunk.sample_count);
    EXPECT_EQ(failureOf([&] { assembleChunk(chunk, ranges, std::ref(reader)); }),
              "422 VAD 分段不完整");
  }
}

TEST(ChunkPlan, WrittenPrivatelyAndReadBack) {
  vocanta::testing::TempDir folder;
  const std::vector<VADChunk> chunks = {
      {52000, {{0, 52000, 4000, 56000}}},
      {48000, {{0, 24000, 0, 24000}, {24000, 48000, 40000, 64000}}}};
  const auto path = folder / "silero-vad-plan.json";
  writeChunkPlan(path, chunks);
  EXPECT_EQ(readChunkPlan(path), chunks);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(
      av::testing::readPrefix(path, 4096),
      R"([{"sample_count":52000,"timeline":[{"packed_end":52000,"packed_start":0,)"
      R"("source_end":56000,"source_start":4000}]},{"sample_count":48000,"timeline":[)"
      R"({"packed_end":24000,"packed_start":0,"source_end":24000,"source_start":0},)"
      R"({"packed_end":48000,"packed_start":24000,"source_end":64000,"source_start":40000}]}])");
}

TEST(RecognitionOptions, LanguageFollowsTheNote) {
  struct Case {
    const char* note;
    std::optional<std::string> language;
  } cases[] = {
      {"auto", std::nullopt}, {"zh", "zh"}, {"zh-CN", "zh"}, {"zh-TW", "zh"}, {"en", "en"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    whisper::DecodingOptions options = recognitionOptions(c.note, 224);
    EXPECT_EQ(options.language, c.language);
    EXPECT_EQ(options.detectLanguage, !c.language.has_value());
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.temperature, 0.0f);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_FALSE(options.withoutTimestamps);
    EXPECT_EQ(options.noSpeechThreshold, 0.6f);
  }
}

}  // namespace
}  // namespace vocanta
