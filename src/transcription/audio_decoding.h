#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/av/audio_file.h"

namespace vocanta {

// Blocking functions over files: callers run them on the worker pool, never on the core's
// strand. Two calls for the same part must not run at once (they share the decoded copy).

// A file for the stored part at `part` that the audio file reader opens with at least one
// frame: the part itself when it is such a file, else its decoded copy "part-N.decoded.m4a"
// beside it, covering the first audio
// track from its start offset to its end. The copy is made once and reused while it is not
// older than the part and its length still matches; the part is never changed.
// Throws LocalFailure 422 when the part cannot be read as media or its audio cannot be
// decoded; a MediaError from inspecting a readable asset passes on.
std::filesystem::path readableAudio(const std::filesystem::path& part);

// Where the decoded copy of `part` lives. Throws std::invalid_argument when the file name is
// not that of a recording part.
std::filesystem::path decodedCopyPath(const std::filesystem::path& part);

// Presentation time in seconds at which the first audio track of `media` starts (0 or more).
// Throws LocalFailure 422 "媒体没有音轨。" without an audio track, 422 "音轨时间轴不合法。" for
// a start that is not a finite number; av::MediaError when the file cannot be read as media.
double audioStartOffset(const std::filesystem::path& media);

// Length of an audio file in 16 kHz samples: frames / rate * 16000, halves away from zero.
int64_t readableSamples(const av::AudioFileInfo& file);
// The same for a file opened with the audio file reader (its errors pass on).
int64_t readableSamples(const std::filesystem::path& file);

}  // namespace vocanta
