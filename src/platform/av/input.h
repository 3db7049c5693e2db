#pragma once

#include <filesystem>

#include "platform/av/handles.h"

namespace vocanta::av {

// An opened media file with its stream facts read (avformat_open_input and
// avformat_find_stream_info). Only WAV, MP3, FLAC and MP4/M4A/MOV containers open, from this
// one local file: no playlists, concatenation lists or references to other files or addresses,
// and the probe reads a bounded prefix. Throws MediaError when the file cannot be opened or
// parsed, or is in any other container.
InputContextPtr openInput(const std::filesystem::path& path);

// True for a stream that is a picture track to show: video, and not an attached cover picture
// (album art in an MP3 or M4A does not make the file a video).
bool isVideoTrack(const AVStream& stream);
bool isAudioTrack(const AVStream& stream);

// Index of the first audio stream in container order, or -1.
int firstAudioStream(const AVFormatContext& input);
int firstVideoStream(const AVFormatContext& input);
int countAudioStreams(const AVFormatContext& input);
int countVideoStreams(const AVFormatContext& input);

// A decoder for one stream of `input`, opened with the stream's parameters; frames carry
// best-effort timestamps. Throws MediaError when no decoder exists or it cannot be opened.
CodecContextPtr openDecoder(const AVFormatContext& input, int streamIndex);

// Seconds of a timestamp in `stream`'s time base.
double streamSeconds(const AVStream& stream, int64_t timestamp);

}  // namespace vocanta::av
