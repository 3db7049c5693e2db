#include "app/desktop_entry.h"

#include <gtest/gtest.h>

namespace vocanta {
namespace {

TEST(DesktopEntryTest, ExecLineQuotesThePathAsTheFormatAsks) {
  struct Case {
    const char* bundle;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/Vocanta Local Transcription.app",
       "Exec=\"/opt/Vocanta Local Transcription.app/Contents/MacOS/VocantaLocal\"\n"},
      {"/home/a/100% \"x\"$y`z`.app",
       "Exec=\"/home/a/100%% \\\\\"x\\\\\"\\\\$y\\\\`z\\\\`.app/Contents/MacOS/VocantaLocal\"\n"},
      {"/home/a\\b.app", "Exec=\"/home/a\\\\\\\\b.app/Contents/MacOS/VocantaLocal\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    std::string entry = desktopEntry(c.bundle, "Vocanta 本地转录");
    EXPECT_NE(entry.find(c.exec), std::string::npos) << entry;
    EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\nName=Vocanta 本地转录\n", 0), 0u);
  }
  EXPECT_FALSE(registerDesktopEntry("/tmp/a\nb.app", "x"));
}

}  // namespace
}  // namespace vocanta
