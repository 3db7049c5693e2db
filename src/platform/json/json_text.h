#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vocanta {

// Writes compact JSON text straight into a string, without building a tree first: the fast
// path for large records (the library document, snapshots). Texts are escaped as JSON
// requires; invalid UTF-8 is replaced with U+FFFD. Doubles use the shortest text that reads
// back to the same value. The caller is responsible for a well-formed sequence of calls.
class JsonText {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(int64_t value);
  void number(double value);
  void boolean(bool value);
  // Inserts already encoded JSON as one value.
  void raw(std::string_view json);

  std::string& text() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool needsComma_ = false;
};

}  // namespace vocanta
