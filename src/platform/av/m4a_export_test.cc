#include "platform/av/m4a_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "platform/av/asset.h"
#include "platform/av/av_error.h"
#include "platform/av/sample_reader.h"
#include "platform/av/testing/media_fixtures.h"

namespace vocanta::av {
namespace {

using vocanta::testing::TempDir;
constexpr double kToEnd = std::numeric_limits<double>::infinity();

// Largest difference from 0.5 sin(2 pi 440 (t + shift)) over the middle of the samples.
double sineError(const std::vector<float>& samples, double shift) {
  double worst = 0;
  for (size_t n = 800; n + 800 < samples.size(); ++n) {
    double t = n / 16000.0 + shift;
    worst = std::max(worst, std::abs(samples[n] - 0.5 * std::sin(2 * std::numbers::pi * 440 * t)));
  }
  return worst;
}

TEST(M4AExportTest, ExportsARangeAsReadableAac) {
  TempDir folder;
  auto source = folder / "source.wav";
  testing::makeAudio(source, "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=3");
  auto copy = folder / "copy.m4a";
  exportM4A(source, copy, 0.5, 2.0);

  SampleReader reader(copy);
  EXPECT_EQ(reader.info().sampleRate, 44100);
  EXPECT_EQ(reader.channels(), 2);
  EXPECT_NEAR(static_cast<double>(reader.info().frames), 1.5 * 44100, 1);
  // The copy's first sample is the source's sample at 0.5 s.
  EXPECT_LT(sineError(reader.read(0, 0, reader.length()), 0.5), 0.05);
}

TEST(M4AExportTest, LateAudioTrackExportsFromItsStart) {
  TempDir folder;
  auto movie = folder / "late.mp4";
  testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=2:s=160x120", "-itsoffset", "0.5", "-f", "lavfi",
                   "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=1.5", "-map", "0:v", "-map", "1:a",
                   "-c:v", "mpeg4", "-c:a", "alac", movie.string()});
  AssetFacts facts = probeAsset(movie);
  auto copy = folder / "copy.m4a";
  exportM4A(movie, copy, facts.audioStart, facts.audioEnd);
  SampleReader reader(copy);
  EXPECT_EQ(reader.length(), 24000);
  EXPECT_LT(sineError(reader.read(kAllChannels, 0, reader.length()), 0.0), 0.05);
}

TEST(M4AExportTest, FailureLeavesNoFile) {
  TempDir folder;
  auto videoOnly = folder / "video.mp4";
  testing::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "mpeg4", videoOnly.string()});
  auto junk = folder / "junk.mov";
  testing::writeBytes(junk, std::string(4096, 'j'));
  for (const auto& source : {videoOnly, junk}) {
    auto copy = folder / "copy.m4a";
    testing::writeBytes(copy, "stale");
    EXPECT_THROW(exportM4A(source, copy, 0, kToEnd), MediaError);
    EXPECT_FALSE(std::filesystem::exists(copy));
  }
}

}  // namespace
}  // namespace vocanta::av
