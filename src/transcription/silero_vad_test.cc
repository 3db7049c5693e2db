#include "transcription/silero_vad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/local_failure.h"
#include "platform/crypto/sha256.h"
#include "platform/silero/test_support.h"
#include "platform/whisper/wav.h"
#include "testing/expect_failure.h"
#include "testing/files.h"
#include "testing/speech_unit.h"
#include "testing/temp_dir.h"
#include "transcription/memory_sample_source.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using silero::testing::modelFolder;
using testing::expectFailure;
using testing::TempDir;

constexpr const char* kModelMissing = "语音检测组件缺失或校验失败，请更新 Mac 组件。";
constexpr const char* kModelIncompatible = "语音检测组件格式不兼容，请更新 Mac 组件。";

using testing::writeFile;

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SileroVADCreation, ChecksChannelsAndTheModelFiles) {
  TempDir folder;
  const std::string good = silero::testing::modelBytes();
  ASSERT_EQ(good.size(), 2327524u) << "model missing in " << modelFolder();
  std::string altered = good;
  altered[altered.size() / 2] ^= 1;
  writeFile(folder.path() / "altered" / "silero_vad.onnx", altered);
  writeFile(folder.path() / "empty" / "silero_vad.onnx", "");
  fs::create_directories(folder.path() / "folder-as-file" / "silero_vad.onnx");

  EXPECT_NO_THROW(SileroVAD(1, modelFolder()));
  EXPECT_NO_THROW(SileroVAD(3, modelFolder()));
  expectFailure([&] { SileroVAD(0, modelFolder()); }, 422, "VAD 声道数不合法");
  expectFailure([&] { SileroVAD(-2, folder.path() / "missing"); }, 422, "VAD 声道数不合法");
  for (const char* name : {"missing", "altered", "empty", "folder-as-file"}) {
    SCOPED_TRACE(name);
    expectFailure([&] { SileroVAD(1, folder.path() / name); }, 422, kModelMissing);
  }
}

TEST(SileroVADCreation, FindsTheModelThroughTheEnvironment) {
  TempDir folder;
  {
    ScopedEnvironment model(SileroVAD::kModelVariable, modelFolder().string());
    EXPECT_EQ(SileroVAD::defaultModelLocation(), modelFolder());
    EXPECT_NO_THROW(SileroVAD(1));
  }
  {
    ScopedEnvironment model(SileroVAD::kModelVariable, folder.path().string());
    expectFailure([] { SileroVAD(1); }, 422, kModelMissing);
  }
}

// Without the variable the model comes from the resources folder the caller hands down, and
// from nowhere else: this test program runs outside any application folder.
TEST(SileroVADCreation, FindsTheModelInTheResourcesHandedDown) {
  TempDir folder;
  const fs::path resources = modelFolder().parent_path();
  {
    ScopedEnvironment restore(SileroVAD::kModelVariable, "");
    unsetenv(SileroVAD::kModelVariable);
    EXPECT_EQ(SileroVAD::defaultModelLocation(resources), modelFolder());
    EXPECT_NO_THROW(SileroVAD(1, SileroVAD::defaultModelLocation(resources)));
    EXPECT_EQ(SileroVAD::defaultModelLocation(folder.path()), folder.path() / "SileroVAD");
    EXPECT_EQ(SileroVAD::defaultModelLocation(), std::nullopt);
    expectFailure([] { SileroVAD(1); }, 422, kModelMissing);
  }
  {
    ScopedEnvironment model(SileroVAD::kModelVariable, folder.path().string());
    EXPECT_EQ(SileroVAD::defaultModelLocation(resources), folder.path());
  }
}

TEST(SileroVADCreation, RefusesAModelWithOtherWeightShapes) {
  TempDir folder;
  std::string bytes = silero::testing::rewrittenModel([](onnx::ModelProto& model) {
    silero::testing::reshapeWeight(model, "encoder.2.reparam_conv.weight", {64, 64, 5});
  });
  ASSERT_FALSE(bytes.empty());
  writeFile(folder.path() / "silero_vad.onnx", bytes);
  // The digest check would refuse it first: accept this very file to reach the format check.
  ModelDigests digests = {{"silero_vad.onnx", crypto::hexLower(crypto::sha256(bytes))}};
  expectFailure([&] { SileroVAD(1, folder.path(), digests); }, 422, kModelIncompatible);
  expectFailure([&] { SileroVAD(1, folder.path()); }, 422, kModelMissing);
}

std::vector<std::span<const float>> spans(const std::vector<std::vector<float>>& frames) {
  return {frames.begin(), frames.end()};
}

TEST(SileroVADProbability, TakesTheHighestChannelAndRefusesBadFrames) {
  std::vector<float> signal = silero::testing::testSignal();
  const std::vector<float> silence(512, 0.0f);
  SileroVAD left(1, modelFolder());
  SileroVAD right(1, modelFolder());
  SileroVAD stereo(2, modelFolder());
  int right_higher = 0;
  for (size_t f = 0; f + 512 <= signal.size(); f += 512) {
    std::vector<float> frame(signal.begin() + static_cast<long>(f),
                             signal.begin() + static_cast<long>(f + 512));
    float p_left = left.probability(spans({silence}));
    float p_right = right.probability(spans({frame}));
    ASSERT_EQ(stereo.probability(spans({silence, frame})), std::max(p_left, p_right))
        << "frame " << f / 512;
    right_higher += p_right > p_left;
  }
  EXPECT_GT(right_higher, 10);

  const std::vector<float> empty;
  const std::vector<float> long_frame(513, 0.0f);
  const std::vector<float> short_frame(100, 0.1f);
  EXPECT_NO_THROW(stereo.probability(spans({short_frame, silence})));
  expectFailure([&] { stereo.probability(spans({silence})); }, 422, "VAD 音频帧不合法");
  expectFailure(
      [&] {
        stereo.probability(spans({silence, silence, silence}));
      },
      422, "VAD 音频帧不合法");
  expectFailure([&] { stereo.probability(spans({silence, empty})); }, 422, "VAD 音频帧不合法");
  expectFailure([&] { stereo.probability(spans({long_frame, silence})); }, 422, "VAD 音频帧不合法");
}

TEST(SileroVADProbability, PadsShortFramesAndKeepsTheirZerosAsContext) {
  // A frame of 100 samples is the same frame with 412 zeros appended, and the context of the
  // next frame then ends in those zeros.
  std::vector<float> signal = silero::testing::testSignal();
  std::vector<float> head(signal.begin() + 32000, signal.begin() + 32100);
  std::vector<float> padded = head;
  padded.resize(512, 0.0f);
  std::vector<float> next(signal.begin() + 33000, signal.begin() + 33512);
  SileroVAD short_frames(1, modelFolder());
  SileroVAD full_frames(1, modelFolder());
  EXPECT_EQ(short_frames.probability(spans({head})), full_frames.probability(spans({padded})));
  EXPECT_EQ(short_frames.probability(spans({next})), full_frames.probability(spans({next})));
}

TEST(SileroVAD, ReadableSamplesRoundsHalvesAwayFromZero) {
  EXPECT_EQ(SileroVAD::readableSamples(44100, 44100), 16000);
  EXPECT_EQ(SileroVAD::readableSamples(3, 32000), 2);  // 1.5 → 2
  EXPECT_EQ(SileroVAD::readableSamples(1, 32000), 1);  // 0.5 → 1
  EXPECT_EQ(SileroVAD::readableSamples(441, 44100), 160);
}

// A sample source that records its reads and may return a wrong number of samples.
class RecordingSource : public MemorySampleSource {
 public:
  using MemorySampleSource::MemorySampleSource;
  void read(int channel, int64_t start, int64_t end, std::vector<float>& out) override {
    reads.push_back({channel, start, end});
    MemorySampleSource::read(channel, start, end, out);
    out.resize(static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(out.size()) + skew)),
               0.25f);
  }
  struct Read {
    int channel;
    int64_t start, end;
    bool operator==(const Read&) const = default;
  };
  std::vector<Read> reads;
  int64_t skew = 0;
};

std::vector<float> repeated(const std::vector<float>& pattern, size_t length) {
  std::vector<float> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = pattern[i % pattern.size()];
  return out;
}

TEST(SileroVADSpeech, ReadsBlockAfterBlockEveryChannelInTurn) {
  const int64_t length = SileroVAD::kBlockSamples + 20000;
  RecordingSource source({std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)});
  SileroVAD::Detection detection =
      SileroVAD::speech(source, static_cast<double>(length) / 16000, 0, modelFolder());
  EXPECT_EQ(detection.total, length);
  EXPECT_THAT(detection.spans, ::testing::IsEmpty());
  using Read = RecordingSource::Read;
  EXPECT_THAT(source.reads,
              ::testing::ElementsAre(Read{0, 0, 524288}, Read{1, 0, 524288},
                                     Read{0, 524288, length}, Read{1, 524288, length}));
}

TEST(SileroVADSpeech, ChannelsDetectedSideBySideMatchOneFrameAtATime) {
  // Speech-like buzz in one channel and noise in the other, then swapped, over more than one
  // block: the spans are those of the highest probability of each frame, computed by running
  // the channels frame after frame.
  std::vector<float> buzz = repeated(silero::testing::testSignal(), 36 * 16000);
  std::vector<float> signal = silero::testing::testSignal();
  std::vector<float> noise =
      repeated(std::vector<float>(signal.begin() + 3 * 16000, signal.end()), buzz.size());
  const int64_t length = static_cast<int64_t>(buzz.size());
  ASSERT_GT(length, SileroVAD::kBlockSamples);
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    std::vector<std::vector<float>> channels = {buzz, noise};
    if (swapped) std::swap(channels[0], channels[1]);
    MemorySampleSource source(channels);
    SileroVAD::Detection detection =
        SileroVAD::speech(source, static_cast<double>(length) / 16000, 0.0, modelFolder());

    SileroVAD reference(2, modelFolder());
    std::vector<SpeechSpan> expected;
    bool in_speech = false;
    int64_t start = 0;
    for (int64_t f = 0; f < length; f += 512) {
      const size_t count = static_cast<size_t>(std::min<int64_t>(512, length - f));
      const float p = reference.probability(
          spans({std::vector<float>(channels[0].begin() + f, channels[0].begin() + f + count),
                 std::vector<float>(channels[1].begin() + f, channels[1].begin() + f + count)}));
      if (!in_speech && p >= SileroVAD::kSpeechStartThreshold) {
        in_speech = true;
        start = f;
      } else if (in_speech && p < SileroVAD::kSpeechEndThreshold) {
        in_speech = false;
        expected.push_back({start, f});
      }
    }
    if (in_speech) expected.push_back({start, length});
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(detection.spans.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(detection.spans[i].start, expected[i].start) << i;
      EXPECT_EQ(detection.spans[i].end, expected[i].end) << i;
    }
  }
}

TEST(SileroVADSpeech, PlacesSpansOnThePartTimeline) {
  // The buzzing signal of the runner's table repeated for 10 s, once from 0 and once with its
  // audio starting at 0.25 s: the same spans, 4000 samples later; speech still open at the
  // end of the audio ends there.
  std::vector<float> audio = repeated(silero::testing::testSignal(), 9 * 16000);
  MemorySampleSource from_start({audio});
  MemorySampleSource shifted({audio});
  SileroVAD::Detection plain = SileroVAD::speech(from_start, 9.0, 0.0, modelFolder());
  SileroVAD::Detection late = SileroVAD::speech(shifted, 10.0, 0.25, modelFolder());
  EXPECT_EQ(plain.total, 144000);
  EXPECT_EQ(late.total, 160000);
  ASSERT_FALSE(plain.spans.empty());
  ASSERT_EQ(late.spans.size(), plain.spans.size());
  for (size_t i = 0; i < plain.spans.size(); ++i) {
    EXPECT_EQ(late.spans[i].start, plain.spans[i].start + 4000);
    EXPECT_EQ(late.spans[i].end, plain.spans[i].end + 4000);
  }

  // Cut in the middle of the buzz: the last span runs to offset + length.
  // (Frames 39 and 40 of the signal are its most speech-like: 0.68 and 0.79.)
  std::vector<float> cut(audio.begin(), audio.begin() + 41 * 512);
  MemorySampleSource ends_in_speech({cut});
  SileroVAD::Detection open = SileroVAD::speech(ends_in_speech, 2.0, 0.5, modelFolder());
  ASSERT_FALSE(open.spans.empty());
  EXPECT_EQ(open.spans.back().start, 8000 + 39 * 512);
  EXPECT_EQ(open.spans.back().end, 8000 + 41 * 512);
  EXPECT_EQ(open.total, 32000);

  // The part may be shorter than its file: only total − offset samples are read.
  RecordingSource longer({audio});
  SileroVAD::Detection limited = SileroVAD::speech(longer, 2.0, 0.5, modelFolder());
  EXPECT_EQ(limited.total, 32000);
  ASSERT_EQ(longer.reads.size(), 1u);
  EXPECT_EQ(longer.reads[0].end, 24000);
  for (const SpeechSpan& span : limited.spans) EXPECT_LE(span.end, 32000);
}

TEST(SileroVADSpeech, FindsNoSpeechInNoise) {
  std::vector<float> signal = silero::testing::testSignal();
  std::vector<float> noise(signal.begin() + 3 * 16000, signal.end());  // the loud noise part
  MemorySampleSource source({repeated(noise, 10 * 16000)});
  SileroVAD::Detection detection = SileroVAD::speech(source, 10.0, 0.0, modelFolder());
  EXPECT_THAT(detection.spans, ::testing::IsEmpty());
  EXPECT_THAT(VADSegments::pack(detection.spans, detection.total), ::testing::IsEmpty());
}

TEST(SileroVADSpeech, AcceptsBlocksOffByTheToleranceOnly) {
  const std::vector<float> silence(40000, 0.0f);
  struct Case {
    int64_t skew;
    bool accepted;
  };
  for (Case c : {Case{-2400, true}, Case{2400, true}, Case{-2401, false}, Case{2401, false}}) {
    SCOPED_TRACE(c.skew);
    RecordingSource source({silence});
    source.skew = c.skew;
    if (c.accepted) {
      EXPECT_EQ(SileroVAD::speech(source, 2.5, 0.0, modelFolder()).total, 40000);
    } else {
      expectFailure([&] { SileroVAD::speech(source, 2.5, 0.0, modelFolder()); }, 422,
                    "VAD 音频时间轴不一致");
    }
  }
}

TEST(SileroVADSpeech, RefusesAStartOffsetOutsideThePart) {
  MemorySampleSource source({std::vector<float>(16000, 0.0f)});
  for (auto [seconds, offset] : std::vector<std::pair<double, double>>{
           {1.0, -0.1}, {1.0, 1.01}, {1.0, NAN}, {INFINITY, 0.0}}) {
    SCOPED_TRACE(::testing::Message() << seconds << " " << offset);
    expectFailure([&, seconds = seconds,
                   offset = offset] { SileroVAD::speech(source, seconds, offset, modelFolder()); },
                  422, "音轨起始时间不合法");
  }
  // An offset at the very end leaves nothing to read.
  SileroVAD::Detection none = SileroVAD::speech(source, 1.0, 1.0, modelFolder());
  EXPECT_EQ(none.total, 16000);
  EXPECT_THAT(none.spans, ::testing::IsEmpty());
  // A part without channels is refused before anything is read.
  MemorySampleSource no_channels({});
  expectFailure([&] { SileroVAD::speech(no_channels, 1.0, 0.0, modelFolder()); }, 422,
                "VAD 声道数不合法");
}

// Synthetic speech from espeak-ng, converted to 16 kHz by FFmpeg, three sentences with
// silences between them: one span per sentence, none in the silences.
TEST(SileroVADSpeech, FindsEachSentenceOfSynthesizedSpeech) {
  TempDir folder;
  const char* sentences[] = {"We were all alone in a long dream.", "I really loved moving in.",
                             "Our line ran along the river in a long arc."};
  const size_t silence = 24000;  // 1.5 s
  std::vector<float> audio(silence, 0.0f);
  std::vector<SpeechSpan> spoken;
  for (int i = 0; i < 3; ++i) {
    fs::path raw = folder.path() / ("s" + std::to_string(i) + ".wav");
    fs::path converted = folder.path() / ("t" + std::to_string(i) + ".wav");
    testing::speak(raw, sentences[i]);
    std::string command = "ffmpeg -loglevel error -i '" + raw.string() +
                          "' -ar 16000 -c:a pcm_s16le '" + converted.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    whisper::WavAudio wav = whisper::readWav(converted);
    ASSERT_EQ(wav.sampleRate, 16000);
    ASSERT_EQ(wav.channels, 1);
    // The synthesizer pads its output with silence: the sentence is where the sound is.
    const std::vector<float>& voice = wav.samples;
    auto loud = [](float x) { return std::fabs(x) > 0.01f; };
    const int64_t first = std::find_if(voice.begin(), voice.end(), loud) - voice.begin();
    const int64_t last = voice.rend() - std::find_if(voice.rbegin(), voice.rend(), loud);
    ASSERT_LT(first, last);
    const int64_t start = static_cast<int64_t>(audio.size());
    audio.insert(audio.end(), voice.begin(), voice.end());
    spoken.push_back({start + first, start + last});
    audio.resize(audio.size() + silence, 0.0f);
  }
  // A faint hiss keeps the pauses from being digital silence.
  uint32_t seed = 1;
  for (float& sample : audio) {
    seed = seed * 1664525u + 1013904223u;
    sample += 0.002f * (static_cast<float>(seed) / 4294967296.0f - 0.5f);
  }

  MemorySampleSource source({audio});
  const double seconds = static_cast<double>(audio.size()) / 16000;
  SileroVAD::Detection detection = SileroVAD::speech(source, seconds, 0, modelFolder());
  std::string found;
  for (const SpeechSpan& span : detection.spans) {
    found += " [" + std::to_string(span.start) + ", " + std::to_string(span.end) + ")";
  }
  ASSERT_EQ(detection.spans.size(), 3u) << "spans:" << found;
  const int64_t slack = 4000;  // 0.25 s of onset and release
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(detection.spans[i].start, spoken[i].start - slack);
    EXPECT_LE(detection.spans[i].start, spoken[i].start + slack);
    EXPECT_GE(detection.spans[i].end, spoken[i].end - slack);
    EXPECT_LE(detection.spans[i].end, spoken[i].end + slack);
  }
}

}  // namespace
}  // namespace vocanta
