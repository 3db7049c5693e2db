#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vocanta {

struct DecodePreview;

// The single processing slot and the live preview of the running job. Touched only on the
// core's strand.
struct TranscriptionState {
  std::optional<std::string> processing;  // note that owns the slot (transcription or import)
  std::optional<std::string> previewRun;  // run id of the chunk inside the recognizer
  int64_t previewSequence = 0;
  std::chrono::steady_clock::time_point recognitionStarted = std::chrono::steady_clock::now();
};

}  // namespace vocanta
