#pragma once

#include <filesystem>

namespace vocanta::testing {

// Speech with pauses for benchmarks, as a WAV (22.05 kHz mono) at `file`: a paragraph spoken by
// espeak-ng, 2 s of silence, then half a second of a 440 Hz tone. Loop it to any length with
// ffmpeg's -stream_loop. Throws std::runtime_error naming the command that failed.
void writeSpeechUnit(const std::filesystem::path& file);

}  // namespace vocanta::testing
