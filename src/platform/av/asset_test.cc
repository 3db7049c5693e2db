#include "platform/av/asset.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/av/av_error.h"
#include "platform/av/testing/media_fixtures.h"

namespace vocanta::av {
namespace {

using vocanta::testing::TempDir;

TEST(AssetTest, TracksDurationAndAudioStart) {
  TempDir folder;
  auto late = folder / "late.mp4";
  // The audio track's edit list starts it half a second into the presentation.
  testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=2:s=160x120", "-itsoffset", "0.5", "-f", "lavfi",
                   "-i", "sine=d=1.5", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a",
                   "alac", late.string()});
  auto videoOnly = folder / "video.mp4";
  testing::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "mpeg4", videoOnly.string()});
  auto song = folder / "song.mp3";
  testing::makeAudio(song, "sine=duration=3", {"-c:a", "libmp3lame"});
  auto wav = folder / "a.wav";
  testing::makeAudio(wav, "sine=sample_rate=8000:duration=1.25");

  AssetFacts facts = probeAsset(late);
  EXPECT_EQ(facts.audioTracks, 1);
  EXPECT_EQ(facts.videoTracks, 1);
  EXPECT_NEAR(facts.audioStart, 0.5, 1e-3);
  EXPECT_NEAR(facts.audioEnd, 2.0, 0.03);
  EXPECT_NEAR(facts.duration, 2.0, 0.03);

  facts = probeAsset(videoOnly);
  EXPECT_EQ(facts.audioTracks, 0);
  EXPECT_EQ(facts.videoTracks, 1);

  // An MP3's skipped encoder delay is not a late start.
  facts = probeAsset(song);
  EXPECT_EQ(facts.audioTracks, 1);
  EXPECT_EQ(facts.videoTracks, 0);
  EXPECT_NEAR(facts.audioStart, 0.0, 1e-6);
  EXPECT_NEAR(facts.duration, 3.0, 0.06);

  facts = probeAsset(wav);
  EXPECT_DOUBLE_EQ(facts.duration, 1.25);
  EXPECT_DOUBLE_EQ(facts.audioStart, 0.0);
  EXPECT_DOUBLE_EQ(facts.audioEnd, 1.25);
}

TEST(AssetTest, DamagedFilesThrowMediaError) {
  TempDir folder;
  auto junk = folder / "junk.mp4";
  testing::writeBytes(junk, std::string(3000, '\x07'));
  EXPECT_THROW(probeAsset(junk), MediaError);
  EXPECT_THROW(probeAsset(folder / "missing.mp4"), MediaError);
}

}  // namespace
}  // namespace vocanta::av
