#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "transcription/silero_vad.h"

namespace vocanta {

// One stored part as the transcription run uses it.
struct SourcePart {
  std::filesystem::path file;  // readable by the audio file reader (the part or its copy)
  double seconds = 0;          // the part's duration from its container
  double offset = 0;           // where its audio starts on the part timeline, in seconds
};

// Measures the stored part at `part` and finds a readable file for it: its container
// duration, checked to be a positive finite number that keeps the recording (with
// `secondsBefore` of earlier parts) within limits::kMaxRecordingSeconds, else LocalFailure(422,
// "本地音频最长 2 小时，请分段后重试。"); its audio start offset; its readable file (made once as a
// decoded copy when needed). Blocking: run it in the worker pool. Media failures pass on.
SourcePart readSourcePart(const std::filesystem::path& part, double secondsBefore);

// What detection learned of one part: its speech spans on the part timeline, its slot length
// on the recording timeline and the length of its readable file, in 16 kHz samples.
struct PartSpeech {
  std::vector<SpeechSpan> spans;
  int64_t slot = 0;
  int64_t fileLength = 0;
};

// Runs speech detection over one part through the media layer. Blocking.
PartSpeech detectPartSpeech(const SourcePart& part,
                            const std::optional<std::filesystem::path>& model = std::nullopt);

}  // namespace vocanta
