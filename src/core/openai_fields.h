#pragma once

// The fields of an OpenAI-compatible transcription request, read and checked, and the answer
// in each response format. Pure functions: no files, no core state.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/model_catalog.h"
#include "transcription/note.h"

namespace vocanta::openai {

enum class ResponseFormat { json, text, srt, verboseJson, vtt };

// The model name that stands for the model selected in the service.
inline constexpr const char* kDefaultModelAlias = "whisper-1";

struct TranscriptionFields {
  // The model asked for by name; none for the alias (the selected model).
  std::optional<LocalTranscriptionModel> model;
  std::string language = "auto";  // one of the note languages
  ResponseFormat format = ResponseFormat::json;
  bool stream = false;
};

// The text fields of the form: every value of each name, in order.
using FormFields = std::map<std::string, std::vector<std::string>>;

// Checks the fields. Throws ApiFailure(400) naming the field for a missing or unknown model, a
// language other than "en" and "zh" (ISO 639-1; also the note spellings "zh-CN", "zh-TW"), an
// unknown response format, a temperature that is not a number from 0 to 1, a granularity other
// than "segment", and a "stream" that is neither "true" nor "false". `prompt` is accepted and
// not used.
TranscriptionFields readTranscriptionFields(const FormFields& fields);

// The text of a transcript: its cue texts joined (with spaces, except between cues written in
// scripts without spaces).
std::string transcriptText(const std::vector<Cue>& cues);

struct Rendered {
  std::string body;
  std::string contentType;
};
// The answer to a finished transcription in `format`.
Rendered renderTranscript(ResponseFormat format, const Transcript& transcript);

// One server-sent event of the streamed answer: `data: JSON` and a blank line.
std::string streamEvent(const nlohmann::json& event);

// The models as OpenAI lists them: the alias first, then the catalogue.
nlohmann::json modelList();
// One entry of the list; none for a name that is not there.
std::optional<nlohmann::json> modelEntry(const std::string& name);

}  // namespace vocanta::openai
