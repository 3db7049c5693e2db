#include "platform/av/sample_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/av/testing/media_fixtures.h"

namespace vocanta::av {
namespace {

using vocanta::testing::TempDir;

double maxDifference(const std::vector<float>& a, const std::vector<float>& b, size_t from = 0) {
  double worst = 0;
  for (size_t i = from; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
  }
  return worst;
}

std::vector<float> slice(const std::vector<float>& all, int64_t start, int64_t end) {
  return std::vector<float>(all.begin() + start, all.begin() + end);
}

TEST(SampleReaderTest, TimelineArithmetic) {
  EXPECT_EQ(timelineSamples(480000, 48000), 160000);
  EXPECT_EQ(timelineSamples(100, 44100), 36);  // 36.28
  EXPECT_EQ(timelineSamples(11025, 44100), 4000);
  EXPECT_EQ(timelineSamples(1, 32000), 1);  // 0.5 rounds away from zero
  EXPECT_EQ(timelineSamples(3, 96000), 1);  // 0.5 again
  EXPECT_EQ(timelineSamples(1, 96000), 0);
  EXPECT_EQ(secondsToSamples(1.5), 24000);
  EXPECT_EQ(secondsToSamples(0.00003125), 1);  // half a sample
}

TEST(SampleReaderTest, SineReadsBackAt16kHz) {
  TempDir folder;
  auto wav = folder / "sine.wav";
  testing::makeAudio(wav, "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=3", {"-c:a", "pcm_f32le"});
  SampleReader reader(wav);
  EXPECT_EQ(reader.channels(), 1);
  ASSERT_EQ(reader.length(), 48000);
  std::vector<float> samples = reader.read(0, 0, reader.length());
  ASSERT_EQ(samples.size(), 48000u);
  double worst = 0;
  // The resampler's filter settles within a few samples of either end.
  for (size_t n = 64; n + 64 < samples.size(); ++n) {
    double expected = 0.5 * std::sin(2 * std::numbers::pi * 440 * n / 16000.0);
    worst = std::max(worst, std::abs(samples[n] - expected));
  }
  EXPECT_LT(worst, 2e-3);
}

TEST(SampleReaderTest, MatchesFfmpegResampling) {
  TempDir folder;
  auto wav = folder / "voice.wav";
  testing::makeAudio(wav, "aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*3000*t):s=44100:d=2");
  auto raw = folder / "reference.f32";
  testing::ffmpeg({"-i", wav.string(), "-ar", "16000", "-f", "f32le", raw.string()});
  std::vector<float> reference = testing::readFloats(raw);
  SampleReader reader(wav);
  std::vector<float> ours = reader.read(0, 0, reader.length());
  EXPECT_EQ(reader.length(), 32000);
  EXPECT_NEAR(static_cast<double>(reference.size()), 32000.0, 1.0);
  // Same samples at the same places: a shift by one sample would differ by ~0.05.
  EXPECT_LT(maxDifference(ours, reference), 1e-3);
}

TEST(SampleReaderTest, ChannelsAreSeparateAndTheirSumIsTheSum) {
  TempDir folder;
  auto wav = folder / "stereo.wav";
  testing::makeAudio(wav, "aevalsrc=0.4*sin(2*PI*300*t)|0.3*sin(2*PI*1200*t+1):s=48000:d=2");
  SampleReader reader(wav);
  ASSERT_EQ(reader.channels(), 2);
  auto left = reader.read(0, 0, reader.length());
  auto right = reader.read(1, 0, reader.length());
  auto sum = reader.read(kAllChannels, 0, reader.length());
  ASSERT_EQ(left.size(), 32000u);
  ASSERT_EQ(right.size(), 32000u);
  ASSERT_EQ(sum.size(), 32000u);
  double leftPeak = 0, rightPeak = 0, worst = 0;
  for (size_t n = 100; n < 31900; ++n) {
    leftPeak = std::max(leftPeak, std::abs(static_cast<double>(left[n])));
    rightPeak = std::max(rightPeak, std::abs(static_cast<double>(right[n])));
    worst = std::max(worst, std::abs(static_cast<double>(sum[n]) - left[n] - right[n]));
  }
  EXPECT_NEAR(leftPeak, 0.4, 0.01);
  EXPECT_NEAR(rightPeak, 0.3, 0.01);
  EXPECT_LT(worst, 1e-4);
  EXPECT_THROW(reader.read(2, 0, 10), std::out_of_range);
}

TEST(SampleReaderTest, BlockReadsEqualOneReadAndCountsAreExact) {
  TempDir folder;
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"block.wav", {}, 1e-6},
      {"block.mp3", {"-c:a", "libmp3lame"}, 1e-6},
      {"block.m4a", {"-c:a", "aac"}, 1e-6},
      {"block.flac", {}, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = folder / c.name;
    testing::makeAudio(path, "aevalsrc=0.4*sin(2*PI*300*t)|0.3*sin(2*PI*700*t):s=44100:d=5",
                       c.codec);
    std::vector<float> whole[2];
    {
      SampleReader reader(path);
      for (int ch = 0; ch < 2; ++ch) whole[ch] = reader.read(ch, 0, reader.length());
    }
    SampleReader reader(path);
    const int64_t block = 7001;
    for (int64_t m = 0; m < reader.length(); m += block) {
      int64_t u = std::min(m + block, reader.length());
      for (int ch = 0; ch < 2; ++ch) {
        std::vector<float> piece = reader.read(ch, m, u);
        ASSERT_EQ(static_cast<int64_t>(piece.size()), u - m);
        ASSERT_LT(maxDifference(piece, slice(whole[ch], m, u)), c.tolerance) << m;
      }
    }
    EXPECT_TRUE(reader.read(0, reader.length(), reader.length() + 100).empty());
    EXPECT_EQ(reader.read(0, reader.length() - 10, reader.length() + 100).size(), 10u);
  }
}

TEST(SampleReaderTest, JumpsBackAndAheadLandOnTheSameSamples) {
  TempDir folder;
  // Long enough that a jump ahead seeks instead of decoding through.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"jump.wav", {}},
      {"jump.m4a", {"-c:a", "aac"}},
      {"jump.mp3", {"-c:a", "libmp3lame"}},
  };
  for (const auto& [name, codec] : cases) {
    SCOPED_TRACE(name);
    auto path = folder / name;
    testing::makeAudio(path, "aevalsrc=0.5*sin(2*PI*(200+40*t)*t):s=44100:d=70", codec);
    std::vector<float> whole;
    {
      SampleReader reader(path);
      whole = reader.read(kAllChannels, 0, reader.length());
    }
    SampleReader reader(path);
    const std::vector<std::pair<int64_t, int64_t>> ranges = {
        {16000 * 60, 16000 * 61},             // far ahead
        {16000 * 2 + 17, 16000 * 3},          // back
        {16000 * 50 + 3, 16000 * 50 + 4003},  // ahead again
        {16000 * 50, 16000 * 50 + 100},       // slightly back
    };
    for (auto [start, end] : ranges) {
      std::vector<float> piece = reader.read(kAllChannels, start, end);
      ASSERT_EQ(static_cast<int64_t>(piece.size()), end - start);
      EXPECT_LT(maxDifference(piece, slice(whole, start, end)), 1e-4) << start;
    }
  }
}

TEST(SampleReaderTest, SecondsAreRoundedToSamples) {
  TempDir folder;
  auto path = folder / "s.wav";
  testing::makeAudio(path, "sine=sample_rate=16000:duration=2");
  SampleReader reader(path);
  auto whole = reader.read(0, 0, reader.length());
  auto piece = reader.readSeconds(0, 0.5, 1.25);
  ASSERT_EQ(piece.size(), 12000u);
  EXPECT_EQ(piece, slice(whole, 8000, 20000));
  EXPECT_THROW(reader.readSeconds(0, 0, std::nan("")), std::invalid_argument);
}

}  // namespace
}  // namespace vocanta::av
