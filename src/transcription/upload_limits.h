#pragma once

#include <cstdint>

namespace vocanta {

// The largest stored part, and the largest recording a note may hold over all its parts.
inline constexpr int64_t kMaxRecordingBytes = 1073741824;

}  // namespace vocanta
