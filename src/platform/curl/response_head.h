#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The head of an HTTP answer as libcurl hands it to a header callback, line by line, and the
// fields the project's clients (the media fetch, the model hub) read from it.
namespace vocanta::curl {

struct HeadLine {
  enum class Kind {
    status,  // "HTTP/...": a new answer begins (after an interim 1xx, or on the next hop)
    field,   // "Name: value"
    end,     // the empty line after the fields
    other,   // anything else
  };
  Kind kind = Kind::other;
  long status = 0;    // of a status line: its three-digit code, 0 when there is none
  std::string name;   // of a field: lower case
  std::string value;  // of a field: without the white space around it
};

// What one line of a head is.
HeadLine parseHeadLine(std::string_view line);

// A decimal byte count with nothing around it but white space; nothing when malformed or
// past 64 bits.
std::optional<uint64_t> parseByteCount(std::string_view value);

struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};
// Parses "bytes first-last/total" (total may be "*"); nothing when malformed.
std::optional<ContentRange> parseContentRange(std::string_view value);

// An ETag value without weak marker and quotes.
std::string bareEtag(std::string_view value);

// The target of the rel="next" entry of a Link header, if there is one.
std::optional<std::string> nextPageLink(std::string_view linkHeader);

}  // namespace vocanta::curl
