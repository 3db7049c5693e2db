#include "http/request.h"

#include "http/local_failure.h"

namespace vocanta {

std::string LocalRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

nlohmann::json LocalRequest::json() const {
  // Request bodies nest a few levels; deeper ones are refused as unparsable as soon as their
  // opening brackets pass the limit, before they can grow a huge tree.
  using Json = nlohmann::json;
  Json value = Json::parse(body, [](int depth, Json::parse_event_t event, Json&) {
    if (depth >= kMaxJSONDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      throw Json::parse_error::create(101, 0, "JSON nested too deeply", nullptr);
    }
    return true;
  });
  if (!value.is_object()) throw LocalFailure(400, "Invalid JSON");
  return value;
}

}  // namespace vocanta
