// Platform hosts and media extensions by name and by type.
#include "media/link_kinds.h"

#include <gtest/gtest.h>

namespace vocanta {
namespace {

TEST(MediaLinksTest, PlatformsAndExtensions) {
  auto platformOf = [](const char* link) {
    return MediaLinks::platform(MediaLinks::url(link)).value_or("none");
  };
  EXPECT_EQ(platformOf("https://youtu.be/abc"), "youtube");
  EXPECT_EQ(platformOf("https://M.YouTube.com/watch?v=1"), "youtube");
  EXPECT_EQ(platformOf("https://music.youtube.com/watch?v=1"), "none");
  EXPECT_EQ(platformOf("https://www.ted.com/talks/x"), "ted");
  EXPECT_EQ(platformOf("https://loom.com/share/x"), "loom");
  EXPECT_EQ(platformOf("https://evil-youtube.com/x"), "none");

  MediaUrl bare = MediaLinks::url("https://media.example.com/download?id=7");
  EXPECT_EQ(MediaLinks::extensionFor(bare, "audio/mpeg").value_or("none"), "mp3");
  EXPECT_EQ(MediaLinks::extensionFor(bare, "video/quicktime").value_or("none"), "mov");
  EXPECT_EQ(MediaLinks::extensionFor(bare, "application/octet-stream").value_or("none"), "none");
  MediaUrl named = MediaLinks::url("https://media.example.com/a/Talk.M4A");
  EXPECT_EQ(MediaLinks::extensionFor(named, "text/html").value_or("none"), "m4a");
  MediaUrl webm = MediaLinks::url("https://media.example.com/a/talk.webm");
  EXPECT_EQ(MediaLinks::extensionFor(webm, "audio/x-flac").value_or("none"), "flac");
}

}  // namespace
}  // namespace vocanta
