/*
 * Splits the text of an HTTP/1.1 request head into a method, a path and a map of headers. The
 * caller first asks findHeaderEnd where the blank line starts, passes only the bytes before it to
 * parseHeaderBlock, and then reads single header values, with parseContentLength for numbers.
 * Nothing is kept between calls, and a malformed block throws a 400 instead of returning a partly
 * filled head.
 */
#include "http/request_parser.h"

#include "base/local_failure.h"
#include "base/text.h"

namespace vocanta::http {

std::optional<size_t> findHeaderEnd(std::string_view data) {
  size_t p = data.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

RequestHead parseHeaderBlock(std::string_view block) {
  if (!text::isValidUtf8(block)) throw LocalFailure(400, "Invalid headers");
  RequestHead head;
  size_t lineStart = 0;
  bool first = true;
  while (true) {
    size_t lineEnd = block.find("\r\n", lineStart);
    std::string_view line =
        block.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                  : lineEnd - lineStart);
    if (first) {
      std::string_view pieces[4];
      int count = 0;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        // A fourth piece and later ones still raise the count, which alone rejects the line, while
        // the bound keeps writes inside the array.
        if (count < 4) pieces[count] = line.substr(i, j - i);
        ++count;
        i = j;
      }
      if (count != 3 || pieces[2] != "HTTP/1.1" ||
          pieces[1].find_first_of("?%") != std::string_view::npos) {
        throw LocalFailure(400, "Invalid request");
      }
      head.method = std::string(pieces[0]);
      head.path = std::string(pieces[1]);
      first = false;
    } else {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) throw LocalFailure(400, "Invalid header");
      // Lower-casing before the lookup makes "Host" and "HOST" one key, so the second is refused
      // as a duplicate.
      std::string name = text::asciiLower(line.substr(0, colon));
      if (head.headers.count(name)) throw LocalFailure(400, "Duplicate header");
      head.headers.emplace(std::move(name), std::string(trimSpacesAndTabs(line.substr(colon + 1))));
    }
    // The last line has no CR LF of its own; a block that ended in one would yield an empty final
    // line and fail for want of a colon.
    if (lineEnd == std::string_view::npos) break;
    lineStart = lineEnd + 2;
  }
  return head;
}

int64_t parseContentLength(std::string_view text) {
  return text::decimalInteger(text).value_or(-1);
}

}  // namespace vocanta::http
