#include "transcription/characters.h"

#include <utf8proc.h>

namespace vocanta {
namespace {

// Decodes the code point at `text[at]`; returns its byte length, or -1 for an invalid byte.
utf8proc_ssize_t decodeAt(std::string_view text, size_t at, utf8proc_int32_t* codePoint) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                          static_cast<utf8proc_ssize_t>(text.size() - at), codePoint);
}

struct ClusterScan {
  size_t count;   // clusters counted, at most stopAfter + 1
  size_t beyond;  // byte offset where cluster stopAfter + 1 starts, or the text's size
};

// Counts grapheme clusters up to `stopAfter` (inclusive), so that limit checks on long texts
// can end as soon as the answer is known.
ClusterScan scanClusters(std::string_view text, size_t stopAfter) {
  size_t count = 0;
  size_t at = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  while (at < text.size()) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = decodeAt(text, at, &codePoint);
    bool boundary;
    if (length <= 0) {
      // An invalid byte stands alone.
      boundary = true;
      length = 1;
      previous = -1;
      state = 0;
    } else {
      boundary = previous < 0 || utf8proc_grapheme_break_stateful(previous, codePoint, &state);
      previous = codePoint;
    }
    if (boundary) {
      if (count == stopAfter) return {count + 1, at};
      ++count;
    }
    at += static_cast<size_t>(length);
  }
  return {count, text.size()};
}

size_t countClusters(std::string_view text, size_t stopAfter) {
  return scanClusters(text, stopAfter).count;
}

}  // namespace

size_t characterCount(std::string_view text) { return countClusters(text, SIZE_MAX); }

bool exceedsCharacters(std::string_view text, size_t limit) {
  // A cluster holds at least one byte, so short texts need no counting.
  if (text.size() <= limit) return false;
  return countClusters(text, limit) > limit;
}

std::string characterPrefix(std::string_view text, size_t limit) {
  return std::string(text.substr(0, scanClusters(text, limit).beyond));
}

bool isWhitespaceOrNewline(char32_t codePoint) {
  if ((codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x20 || codePoint == 0x85) {
    return true;
  }
  if (codePoint < 0x80) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(codePoint))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string trimmedText(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = decodeAt(text, begin, &codePoint);
    if (length <= 0 || !isWhitespaceOrNewline(static_cast<char32_t>(codePoint))) break;
    begin += static_cast<size_t>(length);
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = decodeAt(text.substr(0, end), start, &codePoint);
    if (length <= 0 || static_cast<size_t>(length) != end - start ||
        !isWhitespaceOrNewline(static_cast<char32_t>(codePoint))) {
      break;
    }
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool isBlank(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = decodeAt(text, at, &codePoint);
    if (length <= 0 || !isWhitespaceOrNewline(static_cast<char32_t>(codePoint))) return false;
    at += static_cast<size_t>(length);
  }
  return true;
}

std::string lowerCased(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = decodeAt(text, at, &codePoint);
    if (length <= 0) {
      out.push_back(text[at]);
      ++at;
      continue;
    }
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t size = utf8proc_encode_char(utf8proc_tolower(codePoint), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(size));
    at += static_cast<size_t>(length);
  }
  return out;
}

}  // namespace vocanta
