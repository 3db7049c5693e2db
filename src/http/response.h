#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/error_shape.h"
#include "http/event_channel.h"

namespace vocanta {

// What an endpoint answers. Exactly one of: an in-memory `body`, a byte range of `file`, or an
// event stream (`events`).
struct LocalResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // written in this order
  std::optional<std::filesystem::path> file;
  uint64_t fileOffset = 0;
  int64_t fileLength = 0;
  std::shared_ptr<EventChannel> events;

  // A JSON answer; object keys are written sorted.
  static LocalResponse json(const nlohmann::json& value, int status = 200);
};

// The single place where failures become answers: a LocalFailure keeps its status and message,
// anything else is 500 "Local operation failed; your recording is retained". Never throws.
LocalResponse errorResponse(std::exception_ptr error, ErrorShape shape = ErrorShape::local);

// The head of a response: status line, length (not for event streams), type, the fixed block,
// the extra headers, the cross-origin block when `allowedOrigin` is set, and the blank line.
std::string responseHead(const LocalResponse& response, const std::string* allowedOrigin);

}  // namespace vocanta
