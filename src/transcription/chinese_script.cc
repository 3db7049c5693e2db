#include "transcription/chinese_script.h"

#include <Exception.hpp>
#include <SimpleConverter.hpp>
#include <memory>
#include <stdexcept>

namespace vocanta {

namespace {

// Where libopencc-data installs its conversion settings; named in full so that no settings file
// in the working folder can take their place.
constexpr const char* kOpenccData = "/usr/share/opencc/";

class Conversion {
 public:
  explicit Conversion(const char* name) {
    const std::string file = std::string(kOpenccData) + name + ".json";
    try {
      converter_ = std::make_unique<opencc::SimpleConverter>(file);
    } catch (const opencc::Exception& error) {
      // The library's own exceptions do not derive from std::exception.
      throw std::runtime_error("Chinese script conversion " + file + ": " + error.what());
    }
  }
  std::string convert(std::string_view text) const {
    try {
      return converter_->Convert(text.data(), text.size());
    } catch (const opencc::Exception& error) {
      throw std::runtime_error(std::string("Chinese script conversion: ") + error.what());
    }
  }

 private:
  std::unique_ptr<opencc::SimpleConverter> converter_;
};

// Each conversion is made on first use (thread-safe static initialisation) and only read from
// then on; the library's conversions keep no state between calls.
const Conversion& toSimplified() {
  static const Conversion conversion("t2s");
  return conversion;
}
const Conversion& toTaiwanTraditional() {
  static const Conversion conversion("s2twp");
  return conversion;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, a sequence cut short).
size_t sequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// The library reads a character's bytes as its first byte announces them, past the end of the
// text if need be, so it is only ever given well-formed runs; other bytes are kept as they are.
std::string convertWellFormed(std::string_view text, const Conversion& conversion) {
  std::string converted;
  converted.reserve(text.size());
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = sequenceLength(text.substr(i));
    if (length > 0) {
      i += length;
      continue;
    }
    if (i > start) converted += conversion.convert(text.substr(start, i - start));
    converted += text[i];
    start = ++i;
  }
  if (i > start) converted += conversion.convert(text.substr(start, i - start));
  return converted;
}

}  // namespace

std::string inNoteScript(std::string_view text, std::string_view noteLanguage) {
  const Conversion* conversion = nullptr;
  if (noteLanguage == "zh-CN") {
    conversion = &toSimplified();
  } else if (noteLanguage == "zh-TW") {
    conversion = &toTaiwanTraditional();
  }
  if (!conversion || text.empty()) return std::string(text);
  return convertWellFormed(text, *conversion);
}

}  // namespace vocanta
