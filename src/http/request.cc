/*
 * Header lookup and JSON decoding for a request, done anew on each call.
 */
#include "http/request.h"

#include "base/local_failure.h"
#include "platform/json/json_fields.h"

namespace vocanta {

// The match is exact: a name with capitals misses the lower-cased keys.
std::string LocalRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

nlohmann::json LocalRequest::json() const {
  nlohmann::json value = json_fields::parseWithDepthLimit(body);
  if (!value.is_object()) throw LocalFailure(400, "Invalid JSON");
  return value;
}

}  // namespace vocanta
