#include "platform/av/video_frame.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "platform/av/av_error.h"
#include "platform/av/testing/media_fixtures.h"

namespace vocanta::av {
namespace {

using vocanta::testing::TempDir;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  // Red share of the pixel at the given fractions of width and height.
  bool redAt(double fx, double fy) const {
    int x = static_cast<int>(fx * width), y = static_cast<int>(fy * height);
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return p[0] > 180 && p[2] < 80;
  }
};

Picture decodeJpeg(const std::string& jpeg) {
  Picture picture;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(handle, data, jpeg.size(), &picture.width, &picture.height,
                                &subsampling, &colorspace),
            0);
  picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  EXPECT_EQ(tjDecompress2(handle, data, jpeg.size(), picture.rgb.data(), picture.width, 0,
                          picture.height, TJPF_RGB, 0),
            0);
  tjDestroy(handle);
  return picture;
}

// A 320x240 video, blue with a red top-left quarter, optionally tagged to be shown turned.
std::filesystem::path makeVideo(const TempDir& folder, const std::string& name,
                                const std::string& rotate) {
  auto plain = folder / ("plain-" + name);
  testing::ffmpeg({"-f", "lavfi", "-i",
                   "color=blue:s=320x240:d=1,drawbox=x=0:y=0:w=160:h=120:color=red:t=fill", "-c:v",
                   "mpeg4", "-q:v", "2", plain.string()});
  if (rotate.empty()) return plain;
  auto turned = folder / name;
  testing::ffmpeg(
      {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + rotate, turned.string()});
  return turned;
}

TEST(VideoFrameTest, TurnsThePictureTheWayFfmpegShowsIt) {
  TempDir folder;
  for (const std::string rotate : {"", "90", "180", "270"}) {
    SCOPED_TRACE("rotate=" + rotate);
    auto video = makeVideo(folder, "v" + rotate + ".mp4", rotate);
    Picture ours = decodeJpeg(videoFrameJpeg(video, 0.5));
    // FFmpeg's command turns pictures upright by the same matrix: our picture must agree.
    auto reference = folder / "reference.jpg";
    testing::ffmpeg({"-ss", "0.5", "-i", video.string(), "-frames:v", "1", reference.string()});
    std::string bytes = testing::readPrefix(reference, 1 << 20);
    Picture theirs = decodeJpeg(bytes);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    for (double fx : {0.25, 0.75}) {
      for (double fy : {0.25, 0.75}) {
        EXPECT_EQ(ours.redAt(fx, fy), theirs.redAt(fx, fy)) << fx << "," << fy;
      }
    }
  }
}

TEST(VideoFrameTest, ScalesDownToFitKeepingAspect) {
  TempDir folder;
  struct Case {
    const char* size;
    int width;
    int height;
  };
  for (const Case& c : std::vector<Case>{{"1280x720", 640, 360},
                                         {"1080x1920", 203, 360},
                                         {"2000x200", 640, 64},
                                         {"200x100", 200, 100}}) {
    SCOPED_TRACE(c.size);
    auto video = folder / (std::string(c.size) + ".mp4");
    testing::ffmpeg({"-f", "lavfi", "-i", std::string("testsrc=d=0.2:s=") + c.size, "-c:v", "mpeg4",
                     video.string()});
    Picture picture = decodeJpeg(videoFrameJpeg(video, 0.1));
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
  }
}

TEST(VideoFrameTest, AudioOnlyAndDamagedFilesThrow) {
  TempDir folder;
  auto song = folder / "song.mp3";
  testing::makeAudio(song, "sine=duration=1", {"-c:a", "libmp3lame"});
  auto junk = folder / "junk.mp4";
  testing::writeBytes(junk, std::string(2048, '\0'));
  EXPECT_THROW(videoFrameJpeg(song, 0.1), MediaError);
  EXPECT_THROW(videoFrameJpeg(junk, 0.1), MediaError);
}

}  // namespace
}  // namespace vocanta::av
