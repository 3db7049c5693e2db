#include "transcription/audio_decoding.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/local_failure.h"
#include "platform/av/av_error.h"
#include "platform/av/sample_reader.h"
#include "platform/av/testing/media_fixtures.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

using vocanta::testing::TempDir;
namespace fs = std::filesystem;

using testing::expectFailure;

void makeMovie(const fs::path& path, const std::string& audio, double audioDelay = 0) {
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc=d=2:s=160x120"};
  if (audioDelay > 0) {
    arguments.insert(arguments.end(), {"-itsoffset", std::to_string(audioDelay)});
  }
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", audio, "-map", "0:v", "-map", "1:a",
                                     "-c:v", "mpeg4", "-c:a", "alac", path.string()});
  av::testing::ffmpeg(arguments);
}

TEST(ReadableAudioTest, AudioFilesAreUsedAsTheyAre) {
  TempDir folder;
  auto wav = folder / "part-0.wav";
  av::testing::makeAudio(wav, "sine=duration=1");
  auto mp3 = folder / "part-1.mp3";
  av::testing::makeAudio(mp3, "sine=duration=1", {"-c:a", "libmp3lame"});
  EXPECT_EQ(readableAudio(wav), wav);
  EXPECT_EQ(readableAudio(mp3), mp3);
  EXPECT_FALSE(fs::exists(folder / "part-0.decoded.m4a"));
  EXPECT_FALSE(fs::exists(folder / "part-1.decoded.m4a"));
}

TEST(ReadableAudioTest, VideoGetsADecodedCopyThatIsReusedUntilThePartChanges) {
  TempDir folder;
  auto part = folder / "part-2.mp4";
  makeMovie(part, "aevalsrc=0.4*sin(2*PI*330*t)|0.2*sin(2*PI*660*t):s=44100:d=2");
  std::string original = av::testing::readPrefix(part, 1 << 24);
  EXPECT_EQ(decodedCopyPath(part), folder / "part-2.decoded.m4a");

  fs::path copy = readableAudio(part);
  ASSERT_EQ(copy, folder / "part-2.decoded.m4a");
  av::AudioFileInfo info = av::openAudioFile(copy);
  EXPECT_EQ(info.channels, 2);
  EXPECT_NEAR(static_cast<double>(info.frames) / info.sampleRate, 2.0, 0.01);
  auto made = fs::last_write_time(copy);

  // Mark the copy so that a second export would show.
  auto old = made - std::chrono::seconds(1);
  fs::last_write_time(part, old - std::chrono::seconds(1));
  fs::last_write_time(copy, old);
  EXPECT_EQ(readableAudio(part), copy);
  EXPECT_EQ(fs::last_write_time(copy), old);

  // Touching the part makes the copy stale.
  fs::last_write_time(part, old + std::chrono::seconds(1));
  EXPECT_EQ(readableAudio(part), copy);
  EXPECT_GT(fs::last_write_time(copy), old);

  // A copy of the wrong length is replaced too.
  av::testing::makeAudio(copy, "sine=duration=0.5", {"-c:a", "aac"});
  fs::last_write_time(part, fs::last_write_time(copy) - std::chrono::seconds(5));
  EXPECT_EQ(readableAudio(part), copy);
  EXPECT_NEAR(static_cast<double>(av::openAudioFile(copy).frames) / 44100, 2.0, 0.01);

  EXPECT_EQ(av::testing::readPrefix(part, 1 << 24), original);
}

TEST(ReadableAudioTest, LateAudioStartsTheCopyAtItsStart) {
  TempDir folder;
  auto part = folder / "part-0.mov";
  makeMovie(part, "aevalsrc=0.5:s=48000:d=1.5", 0.5);
  EXPECT_NEAR(audioStartOffset(part), 0.5, 1e-6);
  fs::path copy = readableAudio(part);
  EXPECT_EQ(copy, folder / "part-0.decoded.m4a");
  av::SampleReader reader(copy);
  EXPECT_EQ(reader.length(), 24000);
  EXPECT_EQ(readableSamples(copy), 24000);
  // The copy holds the audio, not the half second of silence before it.
  std::vector<float> head = reader.read(0, 1000, 2000);
  for (float sample : head) ASSERT_NEAR(sample, 0.5, 0.05);
}

TEST(ReadableAudioTest, VideoWithoutAudio) {
  TempDir folder;
  auto part = folder / "part-0.mp4";
  av::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "mpeg4", part.string()});
  expectFailure([&] { audioStartOffset(part); }, 422, "媒体没有音轨。");
  expectFailure([&] { readableAudio(part); }, 422,
                "Mac 无法解码此音频，请转换为 WAV 或 M4A 后重试。");
  EXPECT_FALSE(fs::exists(folder / "part-0.decoded.m4a"));
}

TEST(ReadableAudioTest, DamagedPartsFailWithoutCrashing) {
  TempDir folder;
  auto junk = folder / "part-0.mp4";
  av::testing::writeBytes(junk, std::string(10000, 'q'));
  auto movie = folder / "movie.mp4";
  makeMovie(movie, "sine=duration=2");
  // An MP4 cut short keeps its header but loses its index at the end.
  auto truncated = folder / "part-1.mp4";
  av::testing::writeBytes(truncated, av::testing::readPrefix(movie, fs::file_size(movie) * 2 / 3));
  auto empty = folder / "part-2.m4a";
  av::testing::writeBytes(empty, "");
  for (const auto& part : {junk, truncated, empty}) {
    SCOPED_TRACE(part.filename().string());
    expectFailure([&] { readableAudio(part); }, 422,
                  "Mac 无法读取此文件，请改用 WAV、MP3 或 M4A。");
    EXPECT_THROW(audioStartOffset(part), av::MediaError);
  }
}

TEST(ReadableAudioTest, LengthOnTheTimeline) {
  TempDir folder;
  auto wav = folder / "ten.wav";
  av::testing::makeAudio(wav, "sine=sample_rate=48000:duration=10");
  EXPECT_EQ(readableSamples(wav), 160000);
  auto odd = folder / "odd.wav";
  av::testing::makeAudio(odd, "sine=sample_rate=44100:duration=0.00227");  // 100 frames
  EXPECT_EQ(readableSamples(odd), 36);
  EXPECT_EQ(readableSamples(av::AudioFileInfo{1, 32000, 1}), 1);
  EXPECT_THROW(readableSamples(folder / "missing.wav"), av::MediaError);
}

}  // namespace
}  // namespace vocanta
