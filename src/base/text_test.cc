#include "base/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace vocanta::text {
namespace {

TEST(TextTest, DecimalIntegers) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decimalInteger(text), expected);
  }
}

TEST(TextTest, DecimalDigitsTakeNoSign) {
  EXPECT_EQ(decimalDigits("007"), 7);
  EXPECT_EQ(decimalDigits("9223372036854775807"), INT64_MAX);
  for (const char* text : {"", "+7", "-7", "0x1", "..", "9223372036854775808", "1 "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decimalDigits(text), std::nullopt);
  }
}

TEST(TextTest, Utf8SequencesAndWholeTexts) {
  const std::pair<std::string, size_t> cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE4\xB8\xAD", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC0\xAF", 0},          // overlong "/"
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xE4\xB8", 0},          // cut short
      {"\x80", 0},              // a continuation byte alone
  };
  for (const auto& [bytes, length] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(utf8SequenceLength(bytes), length);
    EXPECT_EQ(isValidUtf8(bytes + "ok"), length > 0);
  }
  EXPECT_EQ(utf8SequenceLength(""), 0u);
  EXPECT_TRUE(isValidUtf8(""));
}

TEST(TextTest, Utf8CheckSeesABadByteAfterAnyLengthOfAscii) {
  // Long ASCII runs are skipped eight bytes at a time: a bad byte at every offset around the
  // word boundaries must still be found, and a good sequence there must still pass.
  for (size_t prefix = 0; prefix < 20; ++prefix) {
    SCOPED_TRACE(prefix);
    const std::string ascii(prefix, 'a');
    EXPECT_FALSE(isValidUtf8(ascii + "\xFF" + "tail"));
    EXPECT_FALSE(isValidUtf8(ascii + "\xE4\xB8"));
    EXPECT_TRUE(isValidUtf8(ascii + "\xE4\xB8\xAD" + std::string(9, 'b')));
  }
}

TEST(TextTest, RepairReplacesEachBadByteAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xFF!", "a\xEF\xBF\xBD!"},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // cut short: one per byte
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // a surrogate
      {"", ""},
  };
  for (const auto& [bytes, repaired] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(repairedUtf8(bytes), repaired);
    EXPECT_TRUE(isValidUtf8(repairedUtf8(bytes)));
  }
}

TEST(TextTest, PrintableReplacesEveryControlAndKeepsText) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"Caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
       "Caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
      {"\x1B]52;c;aGk=\x07x", r + "]52;c;aGk=" + r + "x"},  // OSC 52 clipboard write
      {"\x1B[2J", r + "[2J"},                               // CSI
      {"a\xC2\x9B"
       "2Jb\xC2\x85",
       "a" + r + "2Jb" + r},                                                   // C1 CSI and NEL
      {"\xE2\x80\xAEtxt.exe", r + "txt.exe"},                                  // U+202E
      {"\xE2\x81\xA6x\xE2\x81\xA9\xD8\x9C\xE2\x80\x8F", r + "x" + r + r + r},  // isolates, ALM, RLM
      {std::string("nul\0del\x7Ftab\tline\n", 17), "nul" + r + "del" + r + "tab" + r + "line" + r},
      {"cut\xE4\xB8", "cut" + r + r},
  };
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(printable(bytes), shown);
    EXPECT_EQ(hasControlCharacters(bytes), printable(bytes) != repairedUtf8(bytes));
  }
  EXPECT_FALSE(hasControlCharacters("\xE2\x80\x8B zero width space and \xEF\xBF\xBD"));
}

TEST(TextTest, WithoutControlsKeepsWordsAndBidiMarks) {
  EXPECT_EQ(withoutControls(std::string("a\0b\x1B[2Jc\x7F\xC2\x9B"
                                        "d\te\nf",
                                        16)),
            "ab[2Jcd e f");
  EXPECT_EQ(withoutControls("\xD7\xA9\xE2\x80\x8F\xE4\xB8\xAD"),
            "\xD7\xA9\xE2\x80\x8F\xE4\xB8\xAD");
}

TEST(TextTest, AsciiLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(asciiLower("Content-Length: ABC xyz \xC3\x89"), "content-length: abc xyz \xC3\x89");
}

}  // namespace
}  // namespace vocanta::text
