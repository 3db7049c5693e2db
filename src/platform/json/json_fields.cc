#include "platform/json/json_fields.h"

#include <cmath>

#include "base/limits.h"

namespace vocanta::json_fields {
namespace {

[[noreturn]] void fail(const char* key, const char* problem) {
  throw DecodeError(std::string("\"") + key + "\" " + problem);
}

const Json* find(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

const Json& required(const Json& object, const char* key) {
  const Json* value = find(object, key);
  if (value == nullptr) fail(key, "is missing");
  return *value;
}

std::string asString(const Json& value, const char* key) {
  if (!value.is_string()) fail(key, "is not a text");
  return value.get<std::string>();
}

int64_t asInt(const Json& value, const char* key) {
  std::optional<int64_t> number = wholeNumber(value);
  if (!number) fail(key, "is not a whole number");
  return *number;
}

double asDouble(const Json& value, const char* key) {
  if (!value.is_number()) fail(key, "is not a number");
  return value.get<double>();
}

bool asBool(const Json& value, const char* key) {
  if (!value.is_boolean()) fail(key, "is not a Boolean");
  return value.get<bool>();
}

}  // namespace

const Json& object(const Json& value, std::string_view what) {
  if (!value.is_object()) throw DecodeError(std::string(what) + " is not an object");
  return value;
}

std::optional<int64_t> wholeNumber(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    // -2^63 is representable; 2^63 is not.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

std::string requiredString(const Json& object, const char* key) {
  return asString(required(object, key), key);
}
int64_t requiredInt(const Json& object, const char* key) {
  return asInt(required(object, key), key);
}
double requiredDouble(const Json& object, const char* key) {
  return asDouble(required(object, key), key);
}
bool requiredBool(const Json& object, const char* key) {
  return asBool(required(object, key), key);
}
const Json& requiredObject(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_object()) fail(key, "is not an object");
  return value;
}
const Json& requiredArray(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_array()) fail(key, "is not a list");
  return value;
}

std::map<std::string, std::string> requiredStringMap(const Json& object, const char* key) {
  const Json& value = requiredObject(object, key);
  std::map<std::string, std::string> result;
  for (const auto& [name, item] : value.items()) {
    if (!item.is_string()) fail(key, "holds a value that is not a text");
    result.emplace(name, item.get<std::string>());
  }
  return result;
}

const Json* optionalValue(const Json& object, const char* key) {
  const Json* value = find(object, key);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return asString(*value, key);
}
std::optional<int64_t> optionalInt(const Json& object, const char* key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return asInt(*value, key);
}
std::optional<double> optionalDouble(const Json& object, const char* key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return asDouble(*value, key);
}
std::optional<bool> optionalBool(const Json& object, const char* key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return asBool(*value, key);
}

Json parseWithDepthLimit(std::string_view text) {
  // Stored documents and request bodies nest a few levels. Deeper input is refused as soon as
  // its opening brackets pass the limit, before a megabyte of "[" becomes a huge tree.
  return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
    if (depth >= limits::kMaxJSONDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      throw Json::parse_error::create(101, 0, "JSON nested too deeply", nullptr);
    }
    return true;
  });
}

Json parseOrDiscarded(std::string_view text) {
  try {
    return parseWithDepthLimit(text);
  } catch (const Json::exception&) {
    return Json(Json::value_t::discarded);
  }
}

Json parse(std::string_view text) {
  try {
    return parseWithDepthLimit(text);
  } catch (const Json::exception& error) {
    throw DecodeError(std::string("malformed JSON: ") + error.what());
  }
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vocanta::json_fields
