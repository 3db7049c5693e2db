#pragma once

#include <filesystem>
#include <string>

namespace vocanta::testing {

// `text` spoken by espeak-ng into a WAV (22.05 kHz mono) at `file`. espeak-ng opens the sound
// server even when it only writes a file; the server's runtime folder goes in a temporary folder
// that is removed, not in the home folder and /tmp. Throws std::runtime_error naming the command
// that failed.
void speak(const std::filesystem::path& file, const std::string& text);

// Speech with pauses for benchmarks, as a WAV (22.05 kHz mono) at `file`: a paragraph spoken by
// espeak-ng, 2 s of silence, then half a second of a 440 Hz tone. Loop it to any length with
// ffmpeg's -stream_loop. Throws std::runtime_error naming the command that failed.
void writeSpeechUnit(const std::filesystem::path& file);

}  // namespace vocanta::testing
