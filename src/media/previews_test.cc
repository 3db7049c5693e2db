#include "media/previews.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <nlohmann/json.hpp>

#include "base/local_failure.h"
#include "platform/av/av_error.h"
#include "platform/av/testing/media_fixtures.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

using nlohmann::json;
using vocanta::testing::TempDir;

using testing::expectFailure;

// A 32-bit float WAV from an aevalsrc expression.
std::filesystem::path floatWav(const TempDir& folder, const std::string& name,
                               const std::string& expression, int rate, const std::string& d) {
  auto path = folder / name;
  av::testing::makeAudio(path, "aevalsrc=" + expression + ":s=" + std::to_string(rate) + ":d=" + d,
                         {"-c:a", "pcm_f32le"});
  return path;
}

TEST(WaveformTest, BucketCountsAndDuration) {
  TempDir folder;
  struct Case {
    const char* name;
    int rate;
    const char* duration;
    size_t buckets;
    int64_t milliseconds;
  };
  for (const Case& c : std::vector<Case>{
           {"ten.wav", 48000, "10", 1875, 10000},            // 480,000 frames of 256
           {"hundred.wav", 44100, "0.0022675", 1, 2},        // 100 frames
           {"511.wav", 51100, "0.01", 1, 10},                // 511 frames
           {"512.wav", 51200, "0.01", 2, 10},                // 512 frames
           {"edge.wav", 16000, "32", 2000, 32000},           // 512,000 frames
           {"under.wav", 15999, "32.0000625", 1999, 32000},  // 511,969 frames
       }) {
    SCOPED_TRACE(c.name);
    auto path = floatWav(folder, c.name, "0.1*sin(2*PI*200*t)", c.rate, c.duration);
    json document = json::parse(MediaPreviews::waveform(path));
    EXPECT_EQ(document["peaks"].size(), c.buckets);
    EXPECT_EQ(document["duration_ms"].get<int64_t>(), c.milliseconds);
  }
}

TEST(WaveformTest, PeaksOfKnownSignals) {
  TempDir folder;
  struct Case {
    const char* name;
    std::string expression;
    float min;
    float max;
  };
  for (const Case& c : std::vector<Case>{
           {"square.wav", "if(lt(mod(t*1000\\,1)\\,0.5)\\,1\\,-1)", -1, 1},
           {"loud.wav", "if(lt(mod(t*1000\\,1)\\,0.5)\\,1.5\\,-3)", -1, 1},
           {"silence.wav", "0", 0, 0},
           {"positive.wav", "0.25", 0, 0.25},
           {"stereo.wav", "0.5|-0.25", -0.25, 0.5},
       }) {
    SCOPED_TRACE(c.name);
    auto path = floatWav(folder, c.name, c.expression, 48000, "1");
    std::string text = MediaPreviews::waveform(path);
    EXPECT_EQ(text.find("-0.0"), std::string::npos);
    json document = json::parse(text);
    ASSERT_EQ(document["peaks"].size(), 187u);
    for (const json& pair : document["peaks"]) {
      ASSERT_EQ(pair.size(), 2u);
      ASSERT_FLOAT_EQ(pair[0].get<float>(), c.min);
      ASSERT_FLOAT_EQ(pair[1].get<float>(), c.max);
    }
  }
}

TEST(WaveformTest, BucketsFollowTheSamplesInOrder) {
  TempDir folder;
  // 1,000 frames rising from -0.5 in steps of 0.001: 3 buckets of 334, 334 and 332 frames.
  auto path = floatWav(folder, "ramp.wav", "n/1000-0.5", 1000, "1");
  json document = json::parse(MediaPreviews::waveform(path));
  ASSERT_EQ(document["peaks"].size(), 3u);
  EXPECT_EQ(document["duration_ms"], 1000);
  const float expected[3][2] = {{-0.5f, 0.0f}, {-0.166f, 0.167f}, {0.0f, 0.499f}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(document["peaks"][i][0].get<float>(), expected[i][0], 1e-6) << i;
    EXPECT_NEAR(document["peaks"][i][1].get<float>(), expected[i][1], 1e-6) << i;
  }
  // Compact output.
  EXPECT_EQ(MediaPreviews::waveform(path).find(' '), std::string::npos);
}

TEST(WaveformTest, RefusalsAndCancellation) {
  TempDir folder;
  auto nine = folder / "nine.wav";
  av::testing::makeAudio(nine, "aevalsrc=0|0|0|0|0|0|0|0|0:s=8000:d=0.1");
  expectFailure([&] { MediaPreviews::waveform(nine); }, 422, "暂时无法读取音频波形。");

  auto junk = folder / "junk.wav";
  av::testing::writeBytes(junk, std::string(1000, 'w'));
  EXPECT_THROW(MediaPreviews::waveform(junk), av::MediaError);

  auto fine = floatWav(folder, "fine.wav", "0.1", 8000, "1");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(MediaPreviews::waveform(fine, stop.get_token()), PreviewCancelled);
}

TEST(WaveformTest, CompressedAudioReadsToItsEnd) {
  TempDir folder;
  for (std::string name : {"a.mp3", "a.m4a"}) {
    auto path = folder / name;
    av::testing::makeAudio(path, "sine=sample_rate=44100:duration=3.3");
    json document = json::parse(MediaPreviews::waveform(path));
    EXPECT_NEAR(document["duration_ms"].get<double>(), 3300, 30) << name;
  }
}

TEST(WaveformTest, MillisecondRounding) {
  EXPECT_EQ(durationMilliseconds(1, 2000), 1);  // 0.5 ms
  EXPECT_EQ(durationMilliseconds(3, 2000), 2);  // 1.5 ms
  EXPECT_EQ(durationMilliseconds(1, 3000), 0);
  EXPECT_EQ(durationMilliseconds(480000, 48000), 10000);
}

struct Jpeg {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

Jpeg decodeThumbnail(const std::string& thumbnail) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(thumbnail.substr(0, prefix.size()), prefix);
  std::string encoded = thumbnail.substr(prefix.size());
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  std::string bytes(encoded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  EXPECT_GT(n, 0);
  bytes.resize(n);
  Jpeg jpeg;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  EXPECT_EQ(tjDecompressHeader3(handle, data, bytes.size(), &jpeg.width, &jpeg.height, &subsampling,
                                &colorspace),
            0);
  jpeg.rgb.resize(static_cast<size_t>(jpeg.width) * jpeg.height * 3);
  EXPECT_EQ(tjDecompress2(handle, data, bytes.size(), jpeg.rgb.data(), jpeg.width, 0, jpeg.height,
                          TJPF_RGB, 0),
            0);
  tjDestroy(handle);
  return jpeg;
}

TEST(CoverTest, StillIsTakenAtATenthOfTheDurationUpToOneSecond) {
  TempDir folder;
  struct Case {
    const char* name;
    const char* duration;
    const char* flash;  // the only moment the picture is red
    int64_t milliseconds;
  };
  for (const Case& c : std::vector<Case>{{"four.mp4", "4", "between(t,0.39,0.41)", 4000},
                                         {"thirty.mp4", "30", "between(t,0.99,1.01)", 30000}}) {
    SCOPED_TRACE(c.name);
    auto path = folder / c.name;
    av::testing::ffmpeg({"-f", "lavfi", "-i",
                         std::string("color=blue:s=1280x720:r=25:d=") + c.duration +
                             ",drawbox=x=0:y=0:w=1280:h=720:color=red:t=fill:enable='" + c.flash +
                             "'",
                         "-c:v", "mpeg4", "-q:v", "3", path.string()});
    json document = json::parse(MediaPreviews::cover(path));
    EXPECT_EQ(document["duration_ms"], c.milliseconds);
    Jpeg jpeg = decodeThumbnail(document["thumbnail"].get<std::string>());
    EXPECT_EQ(jpeg.width, 640);
    EXPECT_EQ(jpeg.height, 360);
    const uint8_t* middle = &jpeg.rgb[(180 * 640 + 320) * 3];
    EXPECT_GT(middle[0], 200);
    EXPECT_LT(middle[2], 60);
  }
}

TEST(CoverTest, AudioOnlyAndDamagedMedia) {
  TempDir folder;
  auto song = folder / "song.m4a";
  av::testing::makeAudio(song, "sine=duration=2", {"-c:a", "aac"});
  expectFailure([&] { MediaPreviews::cover(song); }, 422, "此媒体没有可用的视频画面。");
  auto junk = folder / "junk.mov";
  av::testing::writeBytes(junk, std::string(1000, 'm'));
  EXPECT_THROW(MediaPreviews::cover(junk), av::MediaError);
}

}  // namespace
}  // namespace vocanta
