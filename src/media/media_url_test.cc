// Link acceptance: what a link as typed by the user may look like, and what its path says.
#include "media/media_url.h"

#include <gtest/gtest.h>

#include "base/local_failure.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

constexpr const char* kNotPublicLink = "请输入公开的音视频链接或播客 RSS。";

using vocanta::testing::failureOf;

TEST(MediaLinksTest, LinkAcceptance) {
  const std::string refused = std::string("422 ") + kNotPublicLink;
  std::string host = "https://media.example.com/";
  const std::string exact = host + std::string(2048 - host.size(), 'a');
  const struct {
    std::string link;
    bool accepted;
  } cases[] = {
      {"https://media.example.com/a.mp3", true},
      {"https://media.example.com:443/a.mp3", true},
      {"HTTP://Media.Example.com:80/feed", true},
      {"https://media.example.com:8443/a.mp3", false},
      {"http://media.example.com:443/a.mp3", false},
      {"https://user@media.example.com/a.mp3", false},
      {"https://user:secret@media.example.com/a.mp3", false},
      {"ftp://media.example.com/a.mp3", false},
      {"file:///etc/passwd", false},
      {"http://localhost/a.mp3", false},
      {"http://printer.local/a.mp3", false},
      {"http://service.localhost/a.mp3", false},
      {"http://db.corp.internal/a.mp3", false},
      {"http://media.example.com./a.mp3", false},
      {"https://vimeo.com/123", false},
      {"https://player.VIMEO.com/video/1", false},
      {"https://notvimeo.com/a.mp3", true},
      {"http://[::1]/a.mp3", false},
      {"media.example.com/a.mp3", false},
      {"https:///a.mp3", false},
      {"http:\\\\media.example.com\\a.mp3", false},
      {"not a link", false},
      {"", false},
      {exact, true},
      {exact + "a", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.link.substr(0, 80));
    EXPECT_EQ(failureOf([&] { MediaLinks::url(row.link); }), row.accepted ? "accepted" : refused);
  }
  MediaUrl parsed = MediaLinks::url("https://Media.Example.com/shows/Episode%201.MP3");
  EXPECT_EQ(parsed.scheme, "https");
  EXPECT_EQ(parsed.port, 443);
  EXPECT_EQ(MediaLinks::pathExtension(parsed), "mp3");
  EXPECT_EQ(MediaLinks::lastComponentStem(parsed), "Episode 1");
}

}  // namespace
}  // namespace vocanta
