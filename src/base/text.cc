#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

namespace vocanta::text {

size_t utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(bytes[0]);
  size_t length;
  uint32_t minimum;
  uint32_t codePoint;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = c & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, eight bytes at a time (feeds and bodies are mostly ASCII).
    while (bytes.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data(), 8);
      if (word & 0x8080808080808080ULL) break;
      bytes.remove_prefix(8);
    }
    if (bytes.empty()) break;
    size_t length = utf8SequenceLength(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string repairedUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t length = utf8SequenceLength(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

uint32_t decodedCodePoint(std::string_view bytes, size_t length) {
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (length == 1) return first;
  uint32_t codePoint = first & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return codePoint;
}

bool isControlCodePoint(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool hasControlCharacters(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t length = utf8SequenceLength(bytes);
    if (length != 0 && isControlCodePoint(decodedCodePoint(bytes, length))) return true;
    bytes.remove_prefix(std::max<size_t>(length, 1));
  }
  return false;
}

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t length = utf8SequenceLength(bytes);
    if (length == 0 || isControlCodePoint(decodedCodePoint(bytes, length))) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(std::max<size_t>(length, 1));
  }
  return out;
}

std::string withoutControls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t length = utf8SequenceLength(bytes);
    if (length == 0) {  // not a character: kept as it is, for the caller's own checks
      out += bytes[0];
      bytes.remove_prefix(1);
      continue;
    }
    const uint32_t c = decodedCodePoint(bytes, length);
    if (c == '\t' || c == '\n') {
      out += ' ';
    } else if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<int64_t> decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The digits are parsed as a magnitude (so the most negative value still fits) and must be
  // all of the rest: a second sign, a space or any other character refuses the whole text.
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<int64_t> decimalDigits(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  return decimalInteger(text);
}

}  // namespace vocanta::text
