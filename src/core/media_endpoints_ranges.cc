/*
 * Turns an optional range header and a file size into inclusive byte bounds, or throws a 416.
 * Syntax is judged before bounds, so a malformed value gets the first message even for an empty
 * file.
 */
#include "core/media_endpoints_ranges.h"

#include <algorithm>

#include "base/local_failure.h"
#include "base/text.h"

namespace vocanta {

namespace {

const char kInvalidRange[] = "Invalid audio range";
const char kOutOfBounds[] = "Audio range out of bounds";

}  // namespace

PlaybackRange playbackRange(const std::optional<std::string>& header, int64_t size) {
  const int64_t last = size - 1;
  if (!header) return PlaybackRange{200, 0, last};

  constexpr std::string_view kUnit = "bytes=";
  std::string_view value = *header;
  if (value.substr(0, kUnit.size()) != kUnit || value.find(',') != std::string_view::npos) {
    throw LocalFailure(416, kInvalidRange);
  }
  std::string_view rest = value.substr(kUnit.size());
  size_t dash = rest.find('-');
  // Exactly one dash may follow the unit, which refuses "5", "1-2-3" and "--5" alike.
  if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos) {
    throw LocalFailure(416, kInvalidRange);
  }
  std::string_view first = rest.substr(0, dash);
  std::string_view second = rest.substr(dash + 1);

  int64_t start;
  int64_t end;
  if (first.empty()) {
    std::optional<int64_t> suffix = text::decimalInteger(second);
    if (!suffix || *suffix <= 0) throw LocalFailure(416, kInvalidRange);
    // With size 1000, suffix 100 starts at 900, and suffix 5000 is cut to 1000 and starts at 0.
    start = std::max<int64_t>(size - std::min(*suffix, size), 0);
    end = last;
  } else {
    std::optional<int64_t> from = text::decimalInteger(first);
    if (!from || *from < 0) throw LocalFailure(416, kInvalidRange);
    start = *from;
    end = last;
    if (!second.empty()) {
      std::optional<int64_t> to = text::decimalInteger(second);
      if (!to) throw LocalFailure(416, kInvalidRange);
      end = std::min(*to, last);
    }
  }
  // For an empty file last is -1 while start is at least 0, so every well-formed range ends in the
  // throw below.
  if (end >= start && start < size) return PlaybackRange{206, start, end};
  throw LocalFailure(416, kOutOfBounds);
}

}  // namespace vocanta
