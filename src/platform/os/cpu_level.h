#pragma once

namespace vocanta::cpu {

// Whether this processor has the vector level that every recognizer kernel (speech detection
// and Whisper) is built on: on x86-64, AVX2 with FMA and F16C; any arm64 processor. This is
// what the status reports as the device being able to run the recognizer.
bool hasRecognizerLevel();

}  // namespace vocanta::cpu
