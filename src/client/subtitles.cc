#include "client/subtitles.h"

#include <cstdio>
#include <stdexcept>

#include "client/terminal_text.h"

namespace vocanta::client {
namespace {

// The text's lines without empty ones (also lines of white space only), joined by "\n".
std::string withoutBlankLines(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// Every run of two or more "-" before a ">" shortened to one, so that no "-->" is left (also
// none made by a replacement, as "--->" would give "-->" if one "-->" were replaced once).
std::string withoutArrows(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '>') {
      while (out.size() >= 2 && out[out.size() - 1] == '-' && out[out.size() - 2] == '-') {
        out.pop_back();
      }
    }
    out += c;
  }
  return out;
}

std::string vttEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Format> formatNamed(const std::string& name) {
  if (name == "srt") return Format::kSrt;
  if (name == "vtt") return Format::kVtt;
  if (name == "txt") return Format::kTxt;
  if (name == "json") return Format::kJson;
  return std::nullopt;
}

const char* formatName(Format format) {
  switch (format) {
    case Format::kSrt:
      return "srt";
    case Format::kVtt:
      return "vtt";
    case Format::kTxt:
      return "txt";
    case Format::kJson:
      return "json";
  }
  return "";
}

std::vector<Cue> transcriptCues(const nlohmann::json& transcript) {
  if (!transcript.is_object() || !transcript.contains("cues") || !transcript["cues"].is_array()) {
    throw std::invalid_argument("the transcript has no cue list");
  }
  std::vector<Cue> cues;
  for (const auto& item : transcript["cues"]) {
    if (!item.is_object() || !item.value("start_ms", nlohmann::json()).is_number_integer() ||
        !item.value("end_ms", nlohmann::json()).is_number_integer() ||
        !item.value("text", nlohmann::json()).is_string()) {
      throw std::invalid_argument("a cue of the transcript is not readable");
    }
    cues.push_back({item["start_ms"].get<int64_t>(), item["end_ms"].get<int64_t>(),
                    printableLines(item["text"].get_ref<const std::string&>())});
  }
  return cues;
}

std::string timestamp(int64_t ms, char separator) {
  if (ms < 0) ms = 0;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld%c%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), separator,
                static_cast<long long>(ms % 1000));
  return buffer;
}

std::string toSrt(const std::vector<Cue>& cues) {
  std::string out;
  int number = 0;
  for (const Cue& cue : cues) {
    out += std::to_string(++number) + "\n";
    out += timestamp(cue.startMs, ',') + " --> " +
           timestamp(std::max(cue.endMs, cue.startMs), ',') + "\n";
    out += withoutArrows(withoutBlankLines(cue.text)) + "\n\n";
  }
  return out;
}

std::string toVtt(const std::vector<Cue>& cues) {
  std::string out = "WEBVTT\n\n";
  int number = 0;
  for (const Cue& cue : cues) {
    out += std::to_string(++number) + "\n";
    out += timestamp(cue.startMs, '.') + " --> " +
           timestamp(std::max(cue.endMs, cue.startMs), '.') + "\n";
    out += vttEscaped(withoutBlankLines(cue.text)) + "\n\n";
  }
  return out;
}

std::string toTxt(const std::vector<Cue>& cues) {
  std::string out;
  for (const Cue& cue : cues) out += cue.text + "\n";
  return out;
}

std::string render(Format format, const nlohmann::json& transcript) {
  switch (format) {
    case Format::kSrt:
      return toSrt(transcriptCues(transcript));
    case Format::kVtt:
      return toVtt(transcriptCues(transcript));
    case Format::kTxt:
      return toTxt(transcriptCues(transcript));
    case Format::kJson:
      return terminalJson(transcript, -1) + "\n";
  }
  return "";
}

}  // namespace vocanta::client
