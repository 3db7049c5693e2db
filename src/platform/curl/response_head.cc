#include "platform/curl/response_head.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace vocanta::curl {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

HeadLine parseHeadLine(std::string_view line) {
  HeadLine parsed;
  if (line.substr(0, 5) == "HTTP/") {
    parsed.kind = HeadLine::Kind::status;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      parsed.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
    return parsed;
  }
  if (line == "\r\n" || line == "\n") {
    parsed.kind = HeadLine::Kind::end;
    return parsed;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return parsed;
  parsed.kind = HeadLine::Kind::field;
  parsed.name = text::asciiLower(trim(line.substr(0, colon)));
  parsed.value = std::string(trim(line.substr(colon + 1)));
  return parsed;
}

std::optional<uint64_t> parseByteCount(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  uint64_t result = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return result;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trim(value);
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = parseByteCount(value.substr(0, dash));
  auto last = parseByteCount(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view total = trim(value.substr(slash + 1));
  if (total != "*") {
    range.total = parseByteCount(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

std::string bareEtag(std::string_view value) {
  value = trim(value);
  if (value.substr(0, 2) == "W/") value.remove_prefix(2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::optional<std::string> nextPageLink(std::string_view header) {
  // Entries: <url>; rel="next", <url>; rel="prev"
  size_t pos = 0;
  while (pos < header.size()) {
    size_t open = header.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    size_t next = header.find('<', close);
    std::string_view params = header.substr(
        close + 1, next == std::string_view::npos ? std::string_view::npos : next - close - 1);
    std::string lowered = text::asciiLower(params);
    if (lowered.find("rel=\"next\"") != std::string::npos ||
        lowered.find("rel=next") != std::string::npos) {
      return std::string(header.substr(open + 1, close - open - 1));
    }
    pos = close + 1;
  }
  return std::nullopt;
}

}  // namespace vocanta::curl
