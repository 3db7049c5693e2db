#pragma once

#include <cstdint>

#include "platform/whisper/model.h"

namespace vocanta::whisper {

// A source of seeded pseudo-random values (layer-norm scales near 1, other weights scaled by
// 1/sqrt(fan-in)), rounded to half precision like a published checkpoint, for tests and
// benchmarks. Same seed, same values.
TensorSource randomSource(uint64_t seed);

}  // namespace vocanta::whisper
