#include "testing/speech_score.h"

#include <opencc.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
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
  static const opencc_t converter = [] {
    opencc_t handle = opencc_open("t2s.json");
    if (handle == reinterpret_cast<opencc_t>(-1)) {
      throw std::runtime_error(std::string("OpenCC t2s.json: ") + opencc_error());
    }
    return handle;
  }();
  std::unique_ptr<char, decltype(&opencc_convert_utf8_free)> converted(
      opencc_convert_utf8(converter, text.data(), text.size()), opencc_convert_utf8_free);
  if (!converted) throw std::runtime_error(std::string("OpenCC: ") + opencc_error());
  return std::string(converted.get());
}

// NFKC with case folding.
std::u32string folded(const std::string& text) {
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()), 0, &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                     UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  if (length < 0) throw std::invalid_argument("text to score is not valid UTF-8");
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, std::free);
  std::u32string codePoints;
  for (utf8proc_ssize_t at = 0; at < length;) {
    utf8proc_int32_t codePoint = 0;
    at += utf8proc_iterate(mapped + at, length - at, &codePoint);
    codePoints.push_back(static_cast<char32_t>(codePoint));
  }
  return codePoints;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

bool isLetter(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Punctuation, symbols, separators and controls: what separates tokens.
bool separates(char32_t c) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category >= UTF8PROC_CATEGORY_PC;  // P*, S*, Z* and C* follow letters, marks, numbers
}

bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019' || c == U'\u02BC'; }

// The numeral characters of Chinese and Japanese text as the digit they stand for.
std::optional<char32_t> numeralDigit(char32_t c) {
  static constexpr std::array<char32_t, 10> kNumerals = {U'零', U'一', U'二', U'三', U'四',
                                                         U'五', U'六', U'七', U'八', U'九'};
  if (c == U'〇') return U'0';
  for (size_t i = 0; i < kNumerals.size(); ++i) {
    if (kNumerals[i] == c) return static_cast<char32_t>(U'0' + i);
  }
  return std::nullopt;
}

constexpr std::array<const char*, 20> kOnes = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<const char*, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                               "fifty", "sixty", "seventy", "eighty", "ninety"};

// 1 to 999 in English words.
void appendHundreds(std::vector<std::string>& words, int value) {
  if (value >= 100) {
    words.emplace_back(kOnes[value / 100]);
    words.emplace_back("hundred");
    value %= 100;
  }
  if (value >= 20) {
    words.emplace_back(kTens[value / 10]);
    value %= 10;
    if (value > 0) words.emplace_back(kOnes[value]);
  } else if (value > 0) {
    words.emplace_back(kOnes[value]);
  }
}

// A run of ASCII digits in English words: its cardinal number, or digit by digit when it has a
// leading zero or is too long to be read as one number.
std::vector<std::string> englishNumber(const std::string& digits) {
  std::vector<std::string> words;
  if ((digits.size() > 1 && digits[0] == '0') || digits.size() > 12) {
    for (char d : digits) words.emplace_back(kOnes[d - '0']);
    return words;
  }
  long long value = std::stoll(digits);
  if (value == 0) return {"zero"};
  static constexpr std::array<std::pair<long long, const char*>, 3> kScales = {
      {{1000000000LL, "billion"}, {1000000LL, "million"}, {1000LL, "thousand"}}};
  for (const auto& [scale, name] : kScales) {
    if (value >= scale) {
      appendHundreds(words, static_cast<int>(value / scale));
      words.emplace_back(name);
      value %= scale;
    }
  }
  appendHundreds(words, static_cast<int>(value));
  return words;
}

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

size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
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
  const bool chinese = isChinese(language);
  const bool byCharacters = scoredByCharacters(language);
  const std::u32string points = folded(chinese ? simplified(std::string(text)) : std::string(text));

  // Separators become spaces; what is left are the words.
  std::string spaced;
  for (size_t i = 0; i < points.size(); ++i) {
    char32_t c = points[i];
    const char32_t before = i > 0 ? points[i - 1] : U' ';
    const char32_t after = i + 1 < points.size() ? points[i + 1] : U' ';
    if (isApostrophe(c) && isLetter(before) && isLetter(after)) continue;
    if (c == U',' && isDigit(before) && isDigit(after)) continue;
    if (byCharacters) {
      if (auto digit = numeralDigit(c)) c = *digit;
    }
    if (separates(c)) {
      spaced += ' ';
    } else {
      appendUtf8(spaced, c);
    }
  }

  std::vector<std::string> words;
  for (std::string& word : tokens(spaced)) {
    if (language == "en" &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      for (std::string& spelled : englishNumber(word)) words.push_back(std::move(spelled));
    } else if (byCharacters) {
      for (size_t at = 0; at < word.size();) {
        size_t length = 1;
        while (at + length < word.size() && (word[at + length] & 0xC0) == 0x80) ++length;
        words.push_back(word.substr(at, length));
        at += length;
      }
    } else {
      words.push_back(std::move(word));
    }
  }
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

double errorRate(std::string_view reference, std::string_view hypothesis,
                 std::string_view language) {
  const std::vector<std::string> expected = tokens(normalizedForScoring(reference, language));
  const std::vector<std::string> recognized = tokens(normalizedForScoring(hypothesis, language));
  if (expected.empty()) return recognized.empty() ? 0.0 : 1.0;
  return static_cast<double>(editDistance(expected, recognized)) /
         static_cast<double>(expected.size());
}

}  // namespace vocanta::testing
