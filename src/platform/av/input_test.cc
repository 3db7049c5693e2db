// What the media layer agrees to open: the accepted containers, from the one file it is given,
// with memory that does not grow with the file.
#include "platform/av/input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/av/asset.h"
#include "platform/av/audio_decoder.h"
#include "platform/av/audio_file.h"
#include "platform/av/av_error.h"
#include "platform/av/testing/media_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vocanta::av {
namespace {

namespace fs = std::filesystem;
using vocanta::testing::TempDir;

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// An HLS playlist that names `segment` as its one two-second segment.
std::string playlist(const std::string& segment) {
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
         "#EXTINF:2.0,\n" +
         segment + "\n#EXT-X-ENDLIST\n";
}

TEST(InputTest, OpensOnlyTheAcceptedContainersAndNothingTheyName) {
  TempDir folder;
  // A local file that a hostile download must never reach (MPEG-TS, which playlists may name).
  const fs::path secret = folder / "secret.ts";
  testing::makeAudio(secret, "sine=frequency=440:sample_rate=16000:duration=2",
                     {"-c:a", "aac", "-f", "mpegts"});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> refused = {
      {"playlist-path.mp3",
       [&](const fs::path& p) { testing::writeBytes(p, playlist(secret.string())); }},
      {"playlist-uri.m4a",
       [&](const fs::path& p) { testing::writeBytes(p, playlist("file:" + secret.string())); }},
      {"playlist-relative.wav",
       [&](const fs::path& p) { testing::writeBytes(p, playlist("secret.ts")); }},
      {"concat.mp3",
       [&](const fs::path& p) {
         testing::writeBytes(p, "ffconcat version 1.0\nfile secret.ts\nfile secret.ts\n");
       }},
      // Claimed by a game-music demuxer that inflates the whole body in memory.
      {"zeros-gzip.mp3",
       [&](const fs::path& p) {
         shell("head -c 4000000 /dev/zero | gzip -c > '" + p.string() + "'");
       }},
      // A real container, just not one of the accepted ones.
      {"speech.ogg.mp3",
       [&](const fs::path& p) {
         testing::makeAudio(folder / "speech.ogg", "sine=sample_rate=48000:duration=1",
                            {"-c:a", "libopus"});
         fs::rename(folder / "speech.ogg", p);
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder / c.name;
    c.make(path);
    EXPECT_THROW(probeAsset(path), MediaError);
    EXPECT_THROW(openAudioFile(path), MediaError);
    EXPECT_THROW(AudioFrameReader{path}, MediaError);
  }

  struct Accepted {
    const char* name;
    std::vector<std::string> arguments;
  };
  const std::vector<Accepted> accepted = {
      {"pcm.wav", {}},
      {"song.mp3", {"-c:a", "libmp3lame"}},
      {"lossless.flac", {}},
      {"voice.m4a", {"-c:a", "aac"}},
      {"voice.mp4", {"-c:a", "aac"}},
      {"voice.mov", {"-c:a", "aac"}},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder / c.name;
    testing::makeAudio(path, "sine=sample_rate=16000:duration=1.5", c.arguments);
    AssetFacts facts = probeAsset(path);
    EXPECT_NEAR(facts.duration, 1.5, 0.1);
    EXPECT_EQ(facts.audioTracks, 1);
  }
}

std::string littleEndian(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// The 44-byte header of a 16 kHz mono 16-bit PCM WAV with `dataBytes` of samples.
std::string wavHeader(uint32_t dataBytes) {
  return "RIFF" + littleEndian(dataBytes + 36, 4) + "WAVEfmt " + littleEndian(16, 4) +
         littleEndian(1, 2) + littleEndian(1, 2) + littleEndian(16000, 4) + littleEndian(32000, 4) +
         littleEndian(2, 2) + littleEndian(16, 2) + "data" + littleEndian(dataBytes, 4);
}

TEST(InputTest, MemoryWhileProbingDoesNotGrowWithTheFile) {
  TempDir folder;
  constexpr long kBoundMiB = 64;
  constexpr uintmax_t kGiB = uintmax_t{1} << 30;
  // 1 MB of gzip that inflates to 1 GB.
  const fs::path gzip = folder / "bomb.mp3";
  shell("head -c 1000000000 /dev/zero | gzip -c > '" + gzip.string() + "'");
  // 1 GiB whose first bytes claim a game-music file (sparse: no disk space needed).
  const fs::path music = folder / "music.mp3";
  testing::writeBytes(music, std::string("Vgm ") + std::string(252, '\0'));
  fs::resize_file(music, kGiB);
  // A 1 GiB WAV of silence, accepted: probed, then read through to count its frames.
  const fs::path wav = folder / "long.wav";
  testing::writeBytes(wav, wavHeader(kGiB - 44));
  fs::resize_file(wav, kGiB);
  struct Case {
    const char* name;
    std::function<void()> work;
  };
  const std::vector<Case> cases = {
      {"gzip body", [&] { probeAsset(gzip); }},
      {"1 GiB game music", [&] { probeAsset(music); }},
      {"1 GiB WAV probed", [&] { probeAsset(wav); }},
      {"1 GiB WAV read", [&] { openAudioFile(wav); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long growth = vocanta::testing::childPeakGrowthKiB(c.work);
    ASSERT_GE(growth, 0);
    EXPECT_LT(growth, kBoundMiB * 1024);
  }
}

}  // namespace
}  // namespace vocanta::av
