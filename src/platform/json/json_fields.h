#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vocanta {

// Thrown when JSON text or a JSON value does not decode into a record: malformed text, a
// missing required key or a value of the wrong type. It is not a LocalFailure on purpose:
// callers decide whether it means "damaged file" or "generic failure".
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reading record fields with the decoder's type rules: integers accept any JSON number with
// a whole value that fits in 64 bits, doubles any number, Booleans only true and false, texts
// only strings. An optional field may be missing or null; a required one may be neither.
namespace json_fields {

using Json = nlohmann::json;

// `value` as an object, or DecodeError naming `what`.
const Json& object(const Json& value, std::string_view what);

// The whole-number value of a JSON number, or nothing (also for Booleans and non-numbers).
std::optional<int64_t> wholeNumber(const Json& value);

std::string requiredString(const Json& object, const char* key);
int64_t requiredInt(const Json& object, const char* key);
double requiredDouble(const Json& object, const char* key);
bool requiredBool(const Json& object, const char* key);
const Json& requiredObject(const Json& object, const char* key);
const Json& requiredArray(const Json& object, const char* key);
std::map<std::string, std::string> requiredStringMap(const Json& object, const char* key);

std::optional<std::string> optionalString(const Json& object, const char* key);
std::optional<int64_t> optionalInt(const Json& object, const char* key);
std::optional<double> optionalDouble(const Json& object, const char* key);
std::optional<bool> optionalBool(const Json& object, const char* key);
// The value under `key` unless it is missing or null.
const Json* optionalValue(const Json& object, const char* key);

// Parses JSON text that nests at most limits::kMaxJSONDepth levels; deeper, malformed text
// (including invalid UTF-8) throws nlohmann's parse_error.
Json parseWithDepthLimit(std::string_view text);

// The same, failures thrown as DecodeError.
Json parse(std::string_view text);

// The same, a discarded value (is_discarded()) for text that does not parse.
Json parseOrDiscarded(std::string_view text);

// Compact JSON text with keys in sorted order. Invalid UTF-8 in texts is replaced with
// U+FFFD instead of failing, so a record can always be written.
std::string dump(const Json& value);

}  // namespace json_fields
}  // namespace vocanta
