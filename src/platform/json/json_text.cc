#include "platform/json/json_text.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace vocanta {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void JsonText::separate() {
  if (needsComma_) out_.push_back(',');
}

void JsonText::beginObject() {
  separate();
  out_.push_back('{');
  needsComma_ = false;
}

void JsonText::endObject() {
  out_.push_back('}');
  needsComma_ = true;
}

void JsonText::beginArray() {
  separate();
  out_.push_back('[');
  needsComma_ = false;
}

void JsonText::endArray() {
  out_.push_back(']');
  needsComma_ = true;
}

void JsonText::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  needsComma_ = false;
}

void JsonText::string(std::string_view text) {
  separate();
  out_.push_back('"');
  size_t at = 0;
  while (at < text.size()) {
    // Copy runs of plain bytes at once.
    size_t run = at;
    while (run < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out_.append(text.data() + at, run - at);
    at = run;
    if (at == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      size_t length = text::utf8SequenceLength(text.substr(at));
      if (length == 0) {
        out_.append("\xEF\xBF\xBD");
        ++at;
      } else {
        out_.append(text.data() + at, length);
        at += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
    ++at;
  }
  out_.push_back('"');
  needsComma_ = true;
}

void JsonText::number(int64_t value) {
  separate();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
  needsComma_ = true;
}

void JsonText::number(double value) {
  separate();
  if (!std::isfinite(value)) {
    // JSON has no text for these; the tree encoder writes null as well.
    out_.append("null");
  } else {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view written(buffer, static_cast<size_t>(result.ptr - buffer));
    out_.append(written);
    // Keep doubles recognisable as such, as the tree encoder does ("2.0", not "2").
    if (written.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
  }
  needsComma_ = true;
}

void JsonText::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  needsComma_ = true;
}

void JsonText::raw(std::string_view json) {
  separate();
  out_.append(json);
  needsComma_ = true;
}

}  // namespace vocanta
