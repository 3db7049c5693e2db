#include "platform/json/json_text.h"

#include <charconv>
#include <cmath>

namespace vocanta {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is not valid.
size_t validSequence(std::string_view bytes) {
  unsigned char c = static_cast<unsigned char>(bytes[0]);
  size_t length;
  uint32_t minimum;
  uint32_t codePoint;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = c & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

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
      size_t length = validSequence(text.substr(at));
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
