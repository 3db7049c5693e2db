// What reaches the terminal: hostile text from the service through each way the client
// prints it.
#include "client/terminal_text.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "client/progress.h"

namespace vocanta::client {
namespace {

using nlohmann::json;

// A title as a hostile page or feed could set it: an OSC 52 clipboard write, a CSI that clears
// the screen, a C1 CSI, DEL, and a right-to-left override.
const std::string kHostile =
    "a\x1B]52;c;ZWNobyBvd25lZA==\x07"
    "b\x1B[2J"
    "c\xC2\x9B"
    "31m"
    "d\x7F"
    "e\xE2\x80\xAE"
    "f";

// Whether `text` holds a byte or character a terminal would act on.
bool steersTheTerminal(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
    if (text.compare(i, 3, "\xE2\x80\xAE") == 0) return true;
  }
  return false;
}

TEST(TerminalTextTest, LinesKeepTheirBreaksAndLoseTheirControls) {
  EXPECT_EQ(printableLines("one\ttwo\nthree\n"), "one two\nthree\n");
  const std::string shown = printableLines(kHostile + "\n" + kHostile);
  EXPECT_FALSE(steersTheTerminal(shown)) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1);
  EXPECT_NE(shown.find("b\xEF\xBF\xBD[2Jc"), std::string::npos) << shown;
}

TEST(TerminalTextTest, JsonStaysTheSameValue) {
  const json value = {{"title", kHostile}, {"cjk", "中文"}, {"n", 1}, {"list", {kHostile, "x"}}};
  for (int indent : {-1, 2}) {
    const std::string text = terminalJson(value, indent);
    EXPECT_EQ(printableLines(text), text);
    EXPECT_FALSE(steersTheTerminal(text)) << text;
    EXPECT_EQ(json::parse(text), value);
    EXPECT_NE(text.find("中文"), std::string::npos) << "readable text stays as it is";
    EXPECT_NE(text.find("\\u202e"), std::string::npos) << text;
  }
}

TEST(TerminalTextTest, EveryProgressLineIsPrintable) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    {
      ProgressLine progress(out, terminal);
      progress.show("Transcribing " + kHostile, kHostile);
      progress.message("vocanta: " + kHostile);
      progress.show("Uploading " + kHostile, "50%", true);
      progress.end();
    }
    std::fclose(out);
    std::string written(buffer, size);
    std::free(buffer);
    // The line's own redrawing is the only escape sequence left.
    std::string withoutRedraws = written;
    for (size_t at; (at = withoutRedraws.find("\r\x1B[K")) != std::string::npos;) {
      withoutRedraws.erase(at, 4);
    }
    EXPECT_FALSE(steersTheTerminal(withoutRedraws)) << written;
    EXPECT_NE(written.find("vocanta: a\xEF\xBF\xBD]52;"), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace vocanta::client
