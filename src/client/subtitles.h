#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The transcript of a note written out as subtitles or text. Pure functions over the
// transcript JSON the service sends (cues with millisecond times on the whole recording's
// timeline, across all its parts); nothing here touches files or the network.
namespace vocanta::client {

enum class Format { kSrt, kVtt, kTxt, kJson };

// "srt", "vtt", "txt" or "json"; nothing for any other text.
std::optional<Format> formatNamed(const std::string& name);
const char* formatName(Format format);

struct Cue {
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::string text;
};

// The cues of a transcript object ({"cues": [{"start_ms", "end_ms", "text"}, ...]}), in the
// order given, their texts made printable (line feeds kept). Throws std::invalid_argument when the
// object has no readable cue list.
std::vector<Cue> transcriptCues(const nlohmann::json& transcript);

// "HH:MM:SS,mmm" (SRT) or "HH:MM:SS.mmm" (WebVTT); hours keep growing past 99. Negative
// times count as 0.
std::string timestamp(int64_t ms, char separator);

// SubRip: numbered from 1, "start --> end", the text without blank lines (a blank line would
// end the cue) and with every "-->" written "->" (a reader could take the line for a timing
// line).
std::string toSrt(const std::vector<Cue>& cues);
// WebVTT: the "WEBVTT" header, then the cues numbered from 1; "&", "<" and ">" are written as
// character references (so "-->" cannot appear in a cue), blank lines dropped.
std::string toVtt(const std::vector<Cue>& cues);
// Plain text: the cue texts, one cue per line.
std::string toTxt(const std::vector<Cue>& cues);

// The whole output of `format` for a transcript object; kJson is the object itself as the
// service gave it, one line (see terminalJson).
std::string render(Format format, const nlohmann::json& transcript);

}  // namespace vocanta::client
