/*
 * Turns the text fields of a transcription form into checked settings, and a transcript into the
 * body and content type of an answer. Fields are checked one after another and the first
 * unacceptable value throws, so a caller gets either complete settings or an exception. On the way
 * out, the JSON and plain text formats share one cue-joining routine, while the subtitle formats
 * go through the client's subtitle writers. The lookup of one model searches the same list that is
 * published, so the two agree.
 */
#include "core/openai_fields.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/api_failure.h"
#include "client/subtitles.h"

namespace vocanta::openai {

namespace {

// The one value of a field, if it was sent; the first when it was sent twice.
std::optional<std::string> single(const FormFields& fields, const std::string& name) {
  auto it = fields.find(name);
  // A name with no values counts as not sent. An empty string is still returned: the caller
  // refuses it for the model and treats it as absent for the other fields.
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Never returns, which lets callers use the checked value right after the call. The status is
// fixed at 400, so the unknown model, a 404, is thrown directly instead.
[[noreturn]] void refuse(const std::string& message, const std::string& param,
                         std::optional<std::string> code = std::nullopt) {
  throw ApiFailure(400, message, param, std::move(code));
}

// The code point that `text` begins (or ends) with; 0 when it is empty or not UTF-8 there.
char32_t firstCodePoint(std::string_view text) {
  if (text.empty()) return 0;
  unsigned char lead = static_cast<unsigned char>(text[0]);
  // The high bits of the lead byte give the sequence length: 0xE4 >> 4 is 14, so three bytes. A
  // continuation byte such as 0xBD matches no row and gives 0.
  int length = lead < 0x80         ? 1
               : (lead >> 5) == 6  ? 2
               : (lead >> 4) == 14 ? 3
               : (lead >> 3) == 30 ? 4
                                   : 0;
  if (length == 0 || text.size() < static_cast<size_t>(length)) return 0;
  if (length == 1) return lead;
  // The mask drops the length bits, then each following byte adds six. For E4 BD A0 the mask is
  // 0x0f, leaving 4, and the result is 0x4F60.
  char32_t code = lead & (0x7f >> length);
  for (int i = 1; i < length; ++i)
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  return code;
}

char32_t lastCodePoint(std::string_view text) {
  // Steps back over continuation bytes (10xxxxxx) until the lead byte is at `at - 1`. In a text of
  // two three-byte characters, `at` goes from 6 to 4 and decoding starts at byte 3.
  size_t at = text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at - 1]) & 0xc0) == 0x80) --at;
  if (at == 0) return 0;
  return firstCodePoint(text.substr(at - 1));
}

// Scripts written without spaces between words: CJK ideographs, kana, Hangul, their
// punctuation and full-width forms.
bool withoutSpaces(char32_t c) {
  // The 0 of an undecodable edge lies outside all these ranges, so such a cue is joined with a
  // space.
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

std::vector<client::Cue> subtitleCues(const std::vector<Cue>& cues) {
  std::vector<client::Cue> out;
  out.reserve(cues.size());
  for (const Cue& cue : cues) out.push_back({cue.start_ms, cue.end_ms, cue.text});
  return out;
}

nlohmann::json modelObject(const std::string& id) {
  return {{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "vocanta-local"}};
}

}  // namespace

TranscriptionFields readTranscriptionFields(const FormFields& fields) {
  TranscriptionFields out;
  std::optional<std::string> model = single(fields, "model");
  if (!model || model->empty()) refuse("The model field is required", "model");
  // The alias leaves `out.model` empty; other names must match the catalogue.
  if (*model != kDefaultModelAlias) {
    out.model = models::modelFromRawValue(*model);
    if (!out.model) {
      throw ApiFailure(404, "The model `" + *model + "` does not exist", "model",
                       "model_not_found");
    }
  }

  if (auto language = single(fields, "language"); language && !language->empty()) {
    if (*language == "en" || *language == "zh" || *language == "zh-CN" || *language == "zh-TW") {
      out.language = *language;
    } else {
      refuse("The language `" + *language +
                 "` is not supported: use en or zh (ISO 639-1), or leave it out to detect it",
             "language", "unsupported_language");
    }
  }

  if (auto format = single(fields, "response_format"); format && !format->empty()) {
    // Built once, on the first call that names a format, and only read afterwards.
    static const std::map<std::string, ResponseFormat> kFormats = {
        {"json", ResponseFormat::json},
        {"text", ResponseFormat::text},
        {"srt", ResponseFormat::srt},
        {"verbose_json", ResponseFormat::verboseJson},
        {"vtt", ResponseFormat::vtt}};
    auto it = kFormats.find(*format);
    if (it == kFormats.end()) {
      refuse("The response_format `" + *format +
                 "` is not supported: use json, text, srt, verbose_json or vtt",
             "response_format");
    }
    out.format = it->second;
  }

  if (auto temperature = single(fields, "temperature"); temperature && !temperature->empty()) {
    // Accepted for compatibility; the service decodes with its own fixed temperatures.
    size_t used = 0;
    // If the conversion throws, the value stays NaN, which fails both comparisons and is refused.
    // Comparing `used` with the length catches trailing text: "0.5x" converts to 0.5 but uses 3 of
    // 4 characters.
    double value = NAN;
    try {
      value = std::stod(*temperature, &used);
    } catch (const std::exception&) {
    }
    if (used != temperature->size() || !(value >= 0 && value <= 1)) {
      refuse("The temperature must be a number from 0 to 1", "temperature");
    }
  }

  // Both spellings are checked, and every value of each, so "segment" followed by "word" is still
  // refused. Nothing is stored, as segments are the only granularity. Errors name the field
  // without brackets in either case.
  for (const char* name : {"timestamp_granularities[]", "timestamp_granularities"}) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    for (const std::string& granularity : it->second) {
      if (granularity == "segment") continue;
      if (granularity == "word") {
        refuse("Word timestamps are not available yet; ask for segment timestamps",
               "timestamp_granularities", "unsupported_granularity");
      }
      refuse("The timestamp granularity `" + granularity + "` is not supported: use segment",
             "timestamp_granularities");
    }
  }

  if (auto stream = single(fields, "stream"); stream && !stream->empty()) {
    if (*stream != "true" && *stream != "false") {
      refuse("The stream field must be true or false", "stream");
    }
    out.stream = *stream == "true";
  }
  return out;
}

// Adding a cue at the end never changes the text before it. The streamed answer relies on this: it
// sends only what follows the text already sent.
std::string transcriptText(const std::vector<Cue>& cues) {
  std::string text;
  for (const Cue& cue : cues) {
    // Skipped before the separator is chosen, so an empty cue does not leave a double space.
    if (cue.text.empty()) continue;
    // Both neighbours must be in a script without spaces for the gap to be dropped; one Latin side
    // is enough to keep it.
    if (!text.empty() &&
        !(withoutSpaces(lastCodePoint(text)) && withoutSpaces(firstCodePoint(cue.text)))) {
      text.push_back(' ');
    }
    text += cue.text;
  }
  return text;
}

Rendered renderTranscript(ResponseFormat format, const Transcript& transcript) {
  switch (format) {
    case ResponseFormat::json:
      return {nlohmann::json{{"text", transcriptText(transcript.cues)}}.dump(), "application/json"};
    case ResponseFormat::text:
      return {transcriptText(transcript.cues) + "\n", "text/plain; charset=utf-8"};
    case ResponseFormat::srt:
      return {client::toSrt(subtitleCues(transcript.cues)), "text/plain; charset=utf-8"};
    case ResponseFormat::vtt:
      return {client::toVtt(subtitleCues(transcript.cues)), "text/vtt; charset=utf-8"};
    case ResponseFormat::verboseJson: {
      nlohmann::json segments = nlohmann::json::array();
      // Segment ids are positions counted from 0, not the cues' own ids. Times become seconds, so
      // 61000 ms is written as 61.0.
      int64_t id = 0;
      for (const Cue& cue : transcript.cues) {
        segments.push_back({{"id", id++},
                            {"start", static_cast<double>(cue.start_ms) / 1000.0},
                            {"end", static_cast<double>(cue.end_ms) / 1000.0},
                            {"text", cue.text}});
      }
      nlohmann::json body = {{"task", "transcribe"},
                             {"language", transcript.source_language},
                             {"duration", static_cast<double>(transcript.duration_ms) / 1000.0},
                             {"text", transcriptText(transcript.cues)},
                             {"segments", std::move(segments)}};
      return {body.dump(), "application/json"};
    }
  }
  // Reached only by a value outside the enum, since each case above returns.
  return {};
}

std::string streamEvent(const nlohmann::json& event) {
  // Line breaks inside the text are escaped by the JSON dump, so the event stays on one data line
  // and only the final blank line ends it. Bytes that are not UTF-8 are replaced instead of making
  // the dump throw.
  return "data: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

nlohmann::json modelList() {
  nlohmann::json data = nlohmann::json::array({modelObject(kDefaultModelAlias)});
  for (LocalTranscriptionModel model : models::kAllModels) {
    data.push_back(modelObject(std::string(models::rawValue(model))));
  }
  return {{"object", "list"}, {"data", std::move(data)}};
}

std::optional<nlohmann::json> modelEntry(const std::string& name) {
  const nlohmann::json list = modelList();
  for (const auto& entry : list["data"]) {
    // The name must match exactly. The entry is copied out, because the list is local to this
    // call.
    if (entry["id"] == name) return entry;
  }
  return std::nullopt;
}

}  // namespace vocanta::openai
