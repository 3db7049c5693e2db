#include "platform/av/audio_file.h"

#include <gtest/gtest.h>

#include "platform/av/av_error.h"
#include "platform/av/testing/media_fixtures.h"

namespace vocanta::av {
namespace {

using vocanta::testing::TempDir;

// Frames that decoding the whole file yields, counted through the reader without its padding.
int64_t decodedFrames(const std::filesystem::path& path, const AudioFileInfo& info) {
  AudioFrameReader reader(path);
  std::vector<std::vector<float>> planes(info.channels, std::vector<float>(4096));
  std::vector<float*> pointers;
  for (auto& p : planes) pointers.push_back(p.data());
  int64_t total = 0;
  while (int64_t n = reader.read(pointers.data(), 4096)) total += n;
  return total;
}

// Frames that FFmpeg's own command decodes.
int64_t ffmpegFrames(const TempDir& folder, const std::filesystem::path& path, int channels) {
  auto raw = folder / "decoded.f32";
  testing::ffmpeg({"-i", path.string(), "-map", "0:a:0", "-f", "f32le", raw.string()});
  return static_cast<int64_t>(testing::readFloats(raw).size()) / channels;
}

TEST(AudioFileTest, ReportsFormatAndLengthOfEveryAudioFormat) {
  TempDir folder;
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> codec;
    int rate;
    int channels;
    bool exact;  // the length is known to the frame in advance
  };
  const std::vector<Case> cases = {
      {"pcm.wav", "sine=frequency=440:sample_rate=48000:duration=2", {}, 48000, 1, true},
      {"float.wav",
       "aevalsrc=0.1*sin(2*PI*300*t)|0.2:s=22050:d=1.3",
       {"-c:a", "pcm_f32le"},
       22050,
       2,
       true},
      {"tiny.wav", "sine=sample_rate=44100:duration=0.00227", {}, 44100, 1, true},
      {"song.mp3",
       "aevalsrc=0.1*sin(2*PI*300*t)|0.2*sin(2*PI*500*t):s=44100:d=2.5",
       {"-c:a", "libmp3lame"},
       44100,
       2,
       false},
      {"voice.m4a", "sine=sample_rate=48000:duration=1.7", {"-c:a", "aac"}, 48000, 1, false},
      {"lossless.flac", "sine=sample_rate=16000:duration=1.1", {}, 16000, 1, false},
      {"voice.mov", "sine=sample_rate=24000:duration=1.2", {"-c:a", "aac"}, 24000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = folder / c.name;
    testing::makeAudio(path, c.source, c.codec);
    AudioFileInfo info = openAudioFile(path);
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    int64_t reference = ffmpegFrames(folder, path, c.channels);
    if (c.exact) {
      EXPECT_EQ(info.frames, reference);
    } else {
      // Compressed lengths come from the container's packets; they must match what decoding
      // gives closely enough that nothing is made up beyond the end tolerance.
      EXPECT_NEAR(info.frames, reference, c.rate * kEndToleranceSeconds / 4);
    }
    EXPECT_EQ(decodedFrames(path, info), info.frames);
  }
}

TEST(AudioFileTest, CoverPictureDoesNotMakeAVideo) {
  TempDir folder;
  auto cover = folder / "cover.png";
  testing::ffmpeg({"-f", "lavfi", "-i", "color=red:s=64x64", "-frames:v", "1", cover.string()});
  auto song = folder / "song.mp3";
  testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-i", cover.string(), "-map", "0:a",
                   "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v",
                   "attached_pic", song.string()});
  AudioFileInfo info = openAudioFile(song);
  EXPECT_EQ(info.channels, 1);
  EXPECT_GT(info.frames, 40000);
}

TEST(AudioFileTest, RefusesVideosAndDamagedFiles) {
  TempDir folder;
  auto movie = folder / "movie.mp4";
  testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-f", "lavfi", "-i",
                   "sine=duration=1", "-c:v", "mpeg4", "-c:a", "aac", movie.string()});
  auto silentMovie = folder / "silent.mp4";
  testing::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "mpeg4", silentMovie.string()});
  auto song = folder / "song.mp3";
  testing::makeAudio(song, "sine=duration=2", {"-c:a", "libmp3lame"});
  auto empty = folder / "empty.wav";
  testing::writeBytes(empty, "");
  auto text = folder / "notes.wav";
  testing::writeBytes(text, std::string(5000, 'x'));
  auto headerOnly = folder / "header.mp3";
  testing::writeBytes(headerOnly, testing::readPrefix(song, 40));
  auto noData = folder / "nodata.wav";
  testing::makeAudio(noData, "sine=duration=1");
  testing::writeBytes(noData, testing::readPrefix(noData, 44));

  for (const auto& path : {movie, silentMovie, empty, text, headerOnly, noData}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_THROW(openAudioFile(path), MediaError);
    EXPECT_THROW(AudioFrameReader{path}, MediaError);
  }
  EXPECT_THROW(openAudioFile(folder / "missing.wav"), MediaError);
}

TEST(AudioFileTest, TruncatedFilesReadWhatIsThere) {
  TempDir folder;
  auto wav = folder / "cut.wav";
  testing::makeAudio(wav, "sine=sample_rate=16000:duration=4");
  auto mp3 = folder / "cut.mp3";
  testing::makeAudio(mp3, "sine=sample_rate=44100:duration=4", {"-c:a", "libmp3lame"});
  for (const auto& path : {wav, mp3}) {
    SCOPED_TRACE(path.filename().string());
    auto size = std::filesystem::file_size(path);
    testing::writeBytes(path, testing::readPrefix(path, size / 2));
    AudioFileInfo info = openAudioFile(path);
    double seconds = static_cast<double>(info.frames) / info.sampleRate;
    EXPECT_NEAR(seconds, 2.0, 0.2);
    EXPECT_EQ(decodedFrames(path, info), info.frames);
  }
}

}  // namespace
}  // namespace vocanta::av
