#pragma once

#include <filesystem>
#include <optional>
#include <string>

// A look at a media file on this machine before it is sent anywhere: whether FFmpeg reads an
// audio track in it, how long it is, and its conversion to FLAC when the service does not
// take its format (Opus, Ogg, WebM, AAC, WMA, AMR and other browser and phone recordings).
namespace vocanta::client {

struct LocalMedia {
  std::string format;   // the FFmpeg demuxer that reads it ("ogg", "matroska,webm", ...)
  std::string codec;    // of its first audio track ("opus", "aac", ...)
  double seconds = -1;  // the length; negative when the file does not say
};

// Nothing when the file is not media with an audio track. Only the demuxers of audio and
// video files are asked, and only this file is opened.
std::optional<LocalMedia> probeLocalMedia(const std::filesystem::path& path);

// Writes the first audio track of `input` (as read by `media`) to `output` as FLAC with the
// ffmpeg program, the same bytes for the same input (so a second run can resume its upload).
// Throws ClientFailure when the program is missing or fails.
void convertToFlac(const std::filesystem::path& input, const LocalMedia& media,
                   const std::filesystem::path& output);

}  // namespace vocanta::client
