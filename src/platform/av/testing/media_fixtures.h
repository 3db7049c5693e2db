#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vocanta::av::testing {

// Runs the ffmpeg command with `arguments` (after "-nostdin -loglevel error -y") and fails the
// current test when it does not succeed.
void ffmpeg(const std::vector<std::string>& arguments);

// Makes `path` with ffmpeg from lavfi sources: `audio` is a lavfi audio graph such as
// "sine=frequency=440:sample_rate=48000:duration=2", `codec` the ffmpeg arguments that encode it.
void makeAudio(const std::filesystem::path& path, const std::string& audio,
               const std::vector<std::string>& codec = {});

// Reads a raw little-endian float file (ffmpeg's f32le output).
std::vector<float> readFloats(const std::filesystem::path& path);

// Writes `bytes` to `path`.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

// The first `size` bytes of `path`.
std::string readPrefix(const std::filesystem::path& path, size_t size);

}  // namespace vocanta::av::testing
