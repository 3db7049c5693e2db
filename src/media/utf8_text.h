#pragma once

#include <string>
#include <string_view>

namespace vocanta::media {

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool validUtf8(std::string_view bytes);

// `bytes` as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

}  // namespace vocanta::media
