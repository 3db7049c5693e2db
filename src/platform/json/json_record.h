#pragma once

// The JSON form of records from one field list per record. A field list names each key once
// with its member, in the order the text form writes and the decoder reads them:
//
//   template <class V, json_record::RecordOf<Cue> C>
//   static void fields(V& v, C& cue) {
//     v.required("cue_id", cue.cue_id);
//     v.optional("edited", cue.edited);
//   }
//
// The visitors below turn that list into the tree encoder (TreeWriter, keys sorted by the
// tree), the text encoder (TextWriter, keys in list order) and the decoder (Reader). `tree`,
// `text` and `read` find a record's `fields` by argument-dependent lookup.
//
// Field forms:
//   required(key, member)            always written; reading needs the key with its type
//   optional(key, optional member)   written when present; missing or null reads as absent
//   defaulted(key, member, fallback) always written; missing or null reads as `fallback`
//   required(key, member, decode)    lists and maps whose elements have their own reading
//   optional(key, member, decode)    rule, and nested records: the reader calls `decode` for
//                                    each element, the writers write the elements by type
//                                    (a record with its own toJson and writeJson)
// Members are int64_t (a whole number), double (any number), bool, std::string, maps of
// texts, lists and maps of the above, records, or a text form: a value with `text()`, written
// as a text, and `read(std::string)`, given the text read.
//
// Only the files that define records include this header.

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/json_fields.h"
#include "platform/json/json_text.h"

namespace vocanta::json_record {

using Json = nlohmann::json;

// `C` is record `R`, const or not: field lists serve the writers (const) and the reader.
template <class C, class R>
concept RecordOf = std::same_as<std::remove_const_t<C>, R>;

template <class T>
concept TextForm = requires(const T& value) {
  { value.text() } -> std::convertible_to<std::string_view>;
};

// One value of the tree form.
inline Json treeValue(int64_t value) { return value; }
inline Json treeValue(double value) { return value; }
inline Json treeValue(bool value) { return value; }
inline Json treeValue(const std::string& value) { return value; }
template <TextForm T>
Json treeValue(const T& value);
template <class T>
Json treeValue(const std::vector<T>& list);
template <class T>
Json treeValue(const std::map<std::string, T>& map);
template <class R>
Json treeValue(const R& record);

template <TextForm T>
Json treeValue(const T& value) {
  return std::string(value.text());
}
template <class T>
Json treeValue(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& item : list) out.push_back(treeValue(item));
  return out;
}
template <class T>
Json treeValue(const std::map<std::string, T>& map) {
  Json out = Json::object();
  for (const auto& [key, item] : map) out[key] = treeValue(item);
  return out;
}
template <class R>
Json treeValue(const R& record) {
  return toJson(record);
}

// One value of the text form.
inline void textValue(JsonText& out, int64_t value) { out.number(value); }
inline void textValue(JsonText& out, double value) { out.number(value); }
inline void textValue(JsonText& out, bool value) { out.boolean(value); }
inline void textValue(JsonText& out, const std::string& value) { out.string(value); }
template <TextForm T>
void textValue(JsonText& out, const T& value);
template <class T>
void textValue(JsonText& out, const std::vector<T>& list);
template <class T>
void textValue(JsonText& out, const std::map<std::string, T>& map);
template <class R>
void textValue(JsonText& out, const R& record);

template <TextForm T>
void textValue(JsonText& out, const T& value) {
  out.string(value.text());
}
template <class T>
void textValue(JsonText& out, const std::vector<T>& list) {
  out.beginArray();
  for (const T& item : list) textValue(out, item);
  out.endArray();
}
template <class T>
void textValue(JsonText& out, const std::map<std::string, T>& map) {
  out.beginObject();
  for (const auto& [key, item] : map) {
    out.key(key);
    textValue(out, item);
  }
  out.endObject();
}
template <class R>
void textValue(JsonText& out, const R& record) {
  writeJson(out, record);
}

// Where a writer puts one member: into a tree, or as text.
class TreeSink {
 public:
  template <class T>
  void put(const char* key, const T& value) {
    out[key] = treeValue(value);
  }

  Json out = Json::object();
};

class TextSink {
 public:
  explicit TextSink(JsonText& text) : out(text) {}

  template <class T>
  void put(const char* key, const T& value) {
    out.key(key);
    textValue(out, value);
  }

  JsonText& out;
};

// Writes the members of one record into its sink: every required member, every optional one
// that is present.
template <class Sink>
class Writer {
 public:
  template <class... Args>
  explicit Writer(Args&&... args) : sink(std::forward<Args>(args)...) {}

  template <class T>
  void required(const char* key, const T& value) {
    sink.put(key, value);
  }
  template <class T, class Decode>
  void required(const char* key, const T& value, const Decode&) {
    sink.put(key, value);
  }
  template <class T>
  void optional(const char* key, const std::optional<T>& value) {
    if (value) sink.put(key, *value);
  }
  template <class T, class Decode>
  void optional(const char* key, const std::optional<T>& value, const Decode&) {
    if (value) sink.put(key, *value);
  }
  template <class T, class Fallback>
  void defaulted(const char* key, const T& value, const Fallback&) {
    sink.put(key, value);
  }

  Sink sink;
};

using TreeWriter = Writer<TreeSink>;
// The text writer writes the members only; the caller opens and closes the object.
using TextWriter = Writer<TextSink>;

// Reads the members of one record with the type rules of json_fields.
class Reader {
 public:
  // `what` names the record in the error for a value that is not an object.
  Reader(const Json& value, std::string_view what) : object_(json_fields::object(value, what)) {}

  void required(const char* key, int64_t& member) {
    member = json_fields::requiredInt(object_, key);
  }
  void required(const char* key, double& member) {
    member = json_fields::requiredDouble(object_, key);
  }
  void required(const char* key, bool& member) { member = json_fields::requiredBool(object_, key); }
  void required(const char* key, std::string& member) {
    member = json_fields::requiredString(object_, key);
  }
  void required(const char* key, std::map<std::string, std::string>& member) {
    member = json_fields::requiredStringMap(object_, key);
  }
  template <TextForm T>
  void required(const char* key, const T& member) {
    member.read(json_fields::requiredString(object_, key));
  }
  template <class T, class Decode>
  void required(const char* key, std::vector<T>& member, const Decode& decode) {
    const Json& items = json_fields::requiredArray(object_, key);
    member.reserve(items.size());
    for (const Json& item : items) member.push_back(decode(item));
  }
  template <class T, class Decode>
  void required(const char* key, std::map<std::string, T>& member, const Decode& decode) {
    for (const auto& [name, item] : json_fields::requiredObject(object_, key).items()) {
      member.emplace(name, decode(item));
    }
  }

  void optional(const char* key, std::optional<int64_t>& member) {
    member = json_fields::optionalInt(object_, key);
  }
  void optional(const char* key, std::optional<double>& member) {
    member = json_fields::optionalDouble(object_, key);
  }
  void optional(const char* key, std::optional<bool>& member) {
    member = json_fields::optionalBool(object_, key);
  }
  void optional(const char* key, std::optional<std::string>& member) {
    member = json_fields::optionalString(object_, key);
  }
  template <class T, class Decode>
  void optional(const char* key, std::optional<T>& member, const Decode& decode) {
    if (const Json* value = json_fields::optionalValue(object_, key)) member = decode(*value);
  }
  template <class T, class Decode>
  void optional(const char* key, std::optional<std::map<std::string, T>>& member,
                const Decode& decode) {
    const Json* value = json_fields::optionalValue(object_, key);
    if (value == nullptr) return;
    // Named without quotes, unlike a required map: "waveforms is not an object".
    const Json& map = json_fields::object(*value, key);
    member.emplace();
    for (const auto& [name, item] : map.items()) member->emplace(name, decode(item));
  }

  void defaulted(const char* key, std::string& member, const char* fallback) {
    member = json_fields::optionalString(object_, key).value_or(fallback);
  }

 private:
  const Json& object_;
};

// The tree form of `record`.
template <class R>
Json tree(const R& record) {
  TreeWriter writer;
  fields(writer, record);
  return std::move(writer.sink.out);
}

// Appends the text form of `record` to `out`.
template <class R>
void text(JsonText& out, const R& record) {
  TextWriter writer(out);
  out.beginObject();
  fields(writer, record);
  out.endObject();
}

// Reads a record of type R from `value`; `what` names it in the error for a non-object.
template <class R>
R read(const Json& value, std::string_view what) {
  R record;
  Reader reader(value, what);
  fields(reader, record);
  return record;
}

}  // namespace vocanta::json_record
