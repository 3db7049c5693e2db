#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vocanta::http {

// Limits of request intake; the body limits are those of the route table (http/routes.h).
inline constexpr size_t kMaxHeaderBytes = 16384;
inline constexpr size_t kMaxReadBytes = 262144;

struct RequestHead {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
};

// Offset of the first CR LF CR LF in `data`, if any.
std::optional<size_t> findHeaderEnd(std::string_view data);

// Parses the header block (the bytes before the blank line, without it).
// Throws LocalFailure(400, ...) for malformed text: "Invalid headers", "Invalid request",
// "Invalid header", "Duplicate header".
RequestHead parseHeaderBlock(std::string_view block);

// A Content-Length (or offset) value: text::decimalInteger, -1 when unreadable. Callers refuse
// every negative value.
int64_t parseContentLength(std::string_view text);

}  // namespace vocanta::http
