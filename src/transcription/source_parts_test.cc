#include "transcription/source_parts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/local_failure.h"
#include "platform/av/testing/media_fixtures.h"
#include "testing/expect_failure.h"
#include "testing/speech_unit.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using vocanta::testing::TempDir;

fs::path sileroModel() {
  const char* app = std::getenv("VOCANTA_TEST_APP_DIR");
  return fs::path(app ? app : "") / "Contents" / "Resources" / "SileroVAD";
}

// A movie of `seconds` whose audio track (`audio`, an input file or lavfi graph) starts
// `delay` seconds into it.
void makeMovie(const fs::path& path, double seconds, const std::vector<std::string>& audio,
               double delay) {
  std::vector<std::string> arguments = {
      "-f",         "lavfi",
      "-i",         "testsrc=s=64x48:d=" + std::to_string(seconds),
      "-itsoffset", std::to_string(delay)};
  arguments.insert(arguments.end(), audio.begin(), audio.end());
  arguments.insert(arguments.end(),
                   {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", path.string()});
  av::testing::ffmpeg(arguments);
}

TEST(ReadSourcePart, AudioPartsAreReadAsTheyAreAndVideoThroughADecodedCopy) {
  TempDir folder;
  const fs::path wav = folder / "part-0.wav";
  av::testing::makeAudio(wav, "sine=frequency=300:sample_rate=44100:duration=2");
  SourcePart part = readSourcePart(wav, 0);
  EXPECT_EQ(part.file, wav);
  EXPECT_NEAR(part.seconds, 2.0, 1e-3);
  EXPECT_EQ(part.offset, 0);
  PartSpeech speech = detectPartSpeech(part, sileroModel());
  EXPECT_TRUE(speech.spans.empty()) << "a tone is not speech";
  EXPECT_EQ(speech.slot, 32000);
  EXPECT_EQ(speech.fileLength, 32000);

  const fs::path movie = folder / "part-1.mp4";
  makeMovie(movie, 3, {"-f", "lavfi", "-i", "sine=frequency=500:duration=2"}, 1.0);
  part = readSourcePart(movie, 2);
  EXPECT_EQ(part.file, folder / "part-1.decoded.m4a");
  EXPECT_NEAR(part.seconds, 3.0, 0.05);
  EXPECT_NEAR(part.offset, 1.0, 0.03) << "less the AAC encoder's priming";
  speech = detectPartSpeech(part, sileroModel());
  EXPECT_NEAR(speech.slot, 48000, 800);
  EXPECT_NEAR(speech.fileLength, 32000, 2400);
}

TEST(ReadSourcePart, RecordingsOverTwoHoursAreRefusedBeforeDecoding) {
  TempDir folder;
  const fs::path movie = folder / "part-0.mp4";
  makeMovie(movie, 2, {"-f", "lavfi", "-i", "sine=duration=2"}, 0);
  testing::expectFailure([&] { readSourcePart(movie, 7198.5); }, 422,
                         "本地音频最长 2 小时，请分段后重试。");
  EXPECT_FALSE(fs::exists(folder / "part-0.decoded.m4a"));
  EXPECT_NO_THROW(readSourcePart(movie, 7197.5));
}

// Synthesized speech in a movie whose audio starts a second late: the speech is found on the
// movie's own timeline, not the audio file's.
TEST(DetectPartSpeech, SpeechOfALateAudioTrackLiesOnThePartTimeline) {
  TempDir folder;
  const fs::path voice = folder / "voice.wav";
  testing::speak(voice, "We were all alone in a long dream.");
  const fs::path movie = folder / "part-0.mp4";
  makeMovie(movie, 5, {"-i", voice.string()}, 1.0);

  SourcePart part = readSourcePart(movie, 0);
  PartSpeech speech = detectPartSpeech(part, sileroModel());
  ASSERT_FALSE(speech.spans.empty());
  EXPECT_GE(speech.spans.front().start, 16000) << "nothing before the audio starts";
  EXPECT_LE(speech.spans.back().end, speech.slot);
}

}  // namespace
}  // namespace vocanta
