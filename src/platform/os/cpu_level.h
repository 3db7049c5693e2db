#pragma once

namespace vocanta::cpu {

// Whether this processor has the vector level that every recognizer kernel (speech detection
// and Whisper) is built on: on x86-64, AVX2 with FMA and F16C; any arm64 processor. The status
// reports it as the device being able to run the recognizer, and the Whisper engine's lowest
// instruction-set level and the speech detector's vector kernel stand on it.
bool hasRecognizerLevel();

// Whether the processor converts half floats (x86-64 F16C; always on arm64).
bool hasF16c();

}  // namespace vocanta::cpu
