/*
 * Reduces two texts to comparable tokens and counts how far apart they are. A text is first folded
 * to NFKC without case, and Chinese goes on to simplified characters. Its code points are then
 * written out again with digits spelled and punctuation turned into spaces. That string is cut at
 * the spaces, and once more into characters for the character-scored languages. errorRate sends
 * both sides through these steps and compares the tokens by edit distance. The OpenCC converter is
 * the one thing kept between calls, and text that is not valid UTF-8 ends in
 * std::invalid_argument.
 */
#include "testing/speech_score.h"

#include <opencc.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vocanta::testing {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isChinese(std::string_view language) {
  return startsWith(language, "zh") || language == "yue";
}

// Traditional characters to simplified ones with OpenCC's character and phrase tables.
std::string simplified(const std::string& text) {
  // Loading the tables is costly, so the handle is opened at the first Chinese text and then
  // reused. If the lambda throws, the static stays uninitialised and the next call tries again.
  static const opencc_t converter = [] {
    opencc_t handle = opencc_open("t2s.json");
    // opencc_open reports failure as -1 cast to a handle, so a null test would miss it.
    if (handle == reinterpret_cast<opencc_t>(-1)) {
      throw std::runtime_error(std::string("OpenCC t2s.json: ") + opencc_error());
    }
    return handle;
  }();
  // The library allocates the result, so it must go back through the library's own free function.
  std::unique_ptr<char, decltype(&opencc_convert_utf8_free)> converted(
      opencc_convert_utf8(converter, text.data(), text.size()), opencc_convert_utf8_free);
  if (!converted) throw std::runtime_error(std::string("OpenCC: ") + opencc_error());
  return std::string(converted.get());
}

// NFKC with case folding.
std::string folded(const std::string& text) {
  utf8proc_uint8_t* mapped = nullptr;
  // With UTF8PROC_NULLTERM the length argument 0 is ignored and reading stops at the terminating
  // NUL. Case folding can lengthen the text: "ß" becomes "ss".
  utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()), 0, &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                     UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  if (length < 0) throw std::invalid_argument("text to score is not valid UTF-8");
  // utf8proc_map allocates with malloc, hence std::free; the owner also releases the buffer if
  // building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
}

std::u32string codePoints(const std::string& text) {
  std::u32string points;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &codePoint);
    // Stopping at a length of 0 as well as at errors guarantees that the loop advances.
    if (length <= 0) throw std::invalid_argument("text to score is not valid UTF-8");
    points.push_back(static_cast<char32_t>(codePoint));
    at += length;
  }
  return points;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

// Letters and numbers.
bool isAlphanumeric(char32_t c) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Combining marks lie between these two category ranges and are left out, so an apostrophe right
  // after one separates.
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

// Full-width digits are ASCII by now through NFKC; digits of other scripts stay as they are.
bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Punctuation, symbols, separators and controls: what separates tokens.
bool separates(char32_t c) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category >= UTF8PROC_CATEGORY_PC;  // P*, S*, Z* and C* follow letters, marks, numbers
}

// NFKC leaves U+2019 unchanged, so both forms are tested.
bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

constexpr std::array<const char*, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                     "five", "six", "seven", "eight", "nine"};
constexpr std::array<char32_t, 10> kDigitCharacters = {U'〇', U'一', U'二', U'三', U'四',
                                                       U'五', U'六', U'七', U'八', U'九'};

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> result;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) result.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return result;
}

// Levenshtein distance in a single row: before round i, row[j] is the cost of turning the first i
// - 1 tokens of `a` into the first j of `b`. For {one, two} against {one} the row goes from 0 1 to
// 1 0 to 2 1, giving 1.
size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is saved before it is overwritten, because the next column needs it as its
      // diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

bool scoredByCharacters(std::string_view language) {
  return isChinese(language) || language == "ja";
}

std::string normalizedForScoring(std::string_view text, std::string_view language) {
  const bool byCharacters = scoredByCharacters(language);
  // Folding comes first so that the digit and apostrophe tests below see plain forms.
  std::string foldedText = folded(std::string(text));
  if (isChinese(language)) foldedText = simplified(foldedText);
  const std::u32string points = codePoints(foldedText);
  std::string spaced;
  for (size_t i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    // An apostrophe at the edge of a word fails this test and becomes a space further down, like
    // other punctuation.
    if (isApostrophe(c) && i > 0 && i + 1 < points.size() && isAlphanumeric(points[i - 1]) &&
        isAlphanumeric(points[i + 1])) {
      continue;
    }
    if (isDigit(c)) {
      if (byCharacters) {
        appendUtf8(spaced, kDigitCharacters[c - U'0']);
      } else {
        // The spaces keep neighbouring digits and letters apart: "b2" becomes "b two", not "btwo".
        spaced += ' ';
        spaced += kDigitWords[c - U'0'];
        spaced += ' ';
      }
    } else if (separates(c)) {
      spaced += ' ';
    } else {
      appendUtf8(spaced, c);
    }
  }

  std::vector<std::string> units;
  for (std::string& word : tokens(spaced)) {
    if (byCharacters) {
      for (size_t at = 0; at < word.size();) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so 我 (E6 88 91) is taken as one
        // unit of three bytes. Latin words in such a text are split into letters too.
        size_t length = 1;
        while (at + length < word.size() && (word[at + length] & 0xC0) == 0x80) ++length;
        units.push_back(word.substr(at, length));
        at += length;
      }
    } else if (language == "en" && word == "oh") {
      // Compared after splitting, so "oh," matches and "ohio" does not.
      units.emplace_back("zero");
    } else {
      units.push_back(std::move(word));
    }
  }
  std::string joined;
  for (const std::string& unit : units) {
    if (!joined.empty()) joined += ' ';
    joined += unit;
  }
  return joined;
}

double errorRate(std::string_view reference, std::string_view hypothesis,
                 std::string_view language) {
  const std::vector<std::string> expected = tokens(normalizedForScoring(reference, language));
  const std::vector<std::string> recognized = tokens(normalizedForScoring(hypothesis, language));
  // Keeps the division below from having a zero divisor.
  if (expected.empty()) return recognized.empty() ? 0.0 : 1.0;
  return static_cast<double>(editDistance(expected, recognized)) /
         static_cast<double>(expected.size());
}

}  // namespace vocanta::testing
