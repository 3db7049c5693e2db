#include "transcription/note.h"

#include <algorithm>
#include <cctype>

#include "http/local_failure.h"
#include "platform/json/json_fields.h"
#include "platform/json/json_text.h"

namespace vocanta {

using nlohmann::json;
namespace jf = json_fields;

json toJson(const Cue& cue) {
  json out = {{"cue_id", cue.cue_id},
              {"start_ms", cue.start_ms},
              {"end_ms", cue.end_ms},
              {"text", cue.text}};
  if (cue.edited) out["edited"] = *cue.edited;
  return out;
}

json toJson(const Transcript& transcript) {
  json cues = json::array();
  for (const Cue& cue : transcript.cues) cues.push_back(toJson(cue));
  return {{"schema_version", transcript.schema_version},
          {"transcript_version_id", transcript.transcript_version_id},
          {"duration_ms", transcript.duration_ms},
          {"source_language", transcript.source_language},
          {"provider", transcript.provider},
          {"model", transcript.model},
          {"segmentation_version", transcript.segmentation_version},
          {"timing_granularity", transcript.timing_granularity},
          {"cues", std::move(cues)}};
}

json toJson(const LocalNote& note) {
  json out = {{"id", note.id},
              {"title", note.title},
              {"language", note.language},
              {"created_at", note.created_at},
              {"parts", note.parts},
              {"status", note.status},
              {"progress", note.progress},
              {"extensions", note.extensions}};
  if (note.error) out["error"] = *note.error;
  if (note.transcript) out["transcript"] = toJson(*note.transcript);
  if (note.transcript_preview) out["transcript_preview"] = toJson(*note.transcript_preview);
  if (note.draft_text) out["draft_text"] = *note.draft_text;
  if (note.first_text_ms) out["first_text_ms"] = *note.first_text_ms;
  if (note.source_url) out["source_url"] = *note.source_url;
  if (note.episode_id) out["episode_id"] = *note.episode_id;
  return out;
}

Cue cueFromJson(const json& value) {
  const json& object = jf::object(value, "cue");
  Cue cue;
  cue.cue_id = jf::requiredInt(object, "cue_id");
  cue.start_ms = jf::requiredInt(object, "start_ms");
  cue.end_ms = jf::requiredInt(object, "end_ms");
  cue.text = jf::requiredString(object, "text");
  cue.edited = jf::optionalBool(object, "edited");
  return cue;
}

Transcript transcriptFromJson(const json& value) {
  const json& object = jf::object(value, "transcript");
  Transcript transcript;
  transcript.schema_version = jf::requiredInt(object, "schema_version");
  transcript.transcript_version_id = jf::requiredString(object, "transcript_version_id");
  transcript.duration_ms = jf::requiredInt(object, "duration_ms");
  transcript.source_language = jf::requiredString(object, "source_language");
  transcript.provider = jf::requiredString(object, "provider");
  transcript.model = jf::requiredString(object, "model");
  transcript.segmentation_version =
      jf::optionalString(object, "segmentation_version").value_or(kLegacySegmentationVersion);
  transcript.timing_granularity = jf::requiredString(object, "timing_granularity");
  const json& cues = jf::requiredArray(object, "cues");
  transcript.cues.reserve(cues.size());
  for (const json& cue : cues) transcript.cues.push_back(cueFromJson(cue));
  return transcript;
}

LocalNote noteFromJson(const json& value) {
  const json& object = jf::object(value, "note");
  LocalNote note;
  note.id = jf::requiredString(object, "id");
  note.title = jf::requiredString(object, "title");
  note.language = jf::requiredString(object, "language");
  note.created_at = jf::requiredDouble(object, "created_at");
  note.parts = jf::requiredInt(object, "parts");
  note.status = jf::requiredString(object, "status");
  note.progress = jf::requiredDouble(object, "progress");
  note.error = jf::optionalString(object, "error");
  if (const json* transcript = jf::optionalValue(object, "transcript")) {
    note.transcript = transcriptFromJson(*transcript);
  }
  if (const json* preview = jf::optionalValue(object, "transcript_preview")) {
    note.transcript_preview = transcriptFromJson(*preview);
  }
  note.draft_text = jf::optionalString(object, "draft_text");
  note.first_text_ms = jf::optionalInt(object, "first_text_ms");
  note.extensions = jf::requiredStringMap(object, "extensions");
  note.source_url = jf::optionalString(object, "source_url");
  note.episode_id = jf::optionalString(object, "episode_id");
  return note;
}

void writeJson(JsonText& out, const Cue& cue) {
  out.beginObject();
  out.key("cue_id");
  out.number(cue.cue_id);
  out.key("start_ms");
  out.number(cue.start_ms);
  out.key("end_ms");
  out.number(cue.end_ms);
  out.key("text");
  out.string(cue.text);
  if (cue.edited) {
    out.key("edited");
    out.boolean(*cue.edited);
  }
  out.endObject();
}

void writeJson(JsonText& out, const Transcript& transcript) {
  out.beginObject();
  out.key("schema_version");
  out.number(transcript.schema_version);
  out.key("transcript_version_id");
  out.string(transcript.transcript_version_id);
  out.key("duration_ms");
  out.number(transcript.duration_ms);
  out.key("source_language");
  out.string(transcript.source_language);
  out.key("provider");
  out.string(transcript.provider);
  out.key("model");
  out.string(transcript.model);
  out.key("segmentation_version");
  out.string(transcript.segmentation_version);
  out.key("timing_granularity");
  out.string(transcript.timing_granularity);
  out.key("cues");
  out.beginArray();
  for (const Cue& cue : transcript.cues) writeJson(out, cue);
  out.endArray();
  out.endObject();
}

namespace {

void writeOptional(JsonText& out, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  out.key(key);
  out.string(*value);
}

}  // namespace

void writeJson(JsonText& out, const LocalNote& note) {
  out.beginObject();
  out.key("id");
  out.string(note.id);
  out.key("title");
  out.string(note.title);
  out.key("language");
  out.string(note.language);
  out.key("created_at");
  out.number(note.created_at);
  out.key("parts");
  out.number(note.parts);
  out.key("status");
  out.string(note.status);
  out.key("progress");
  out.number(note.progress);
  writeOptional(out, "error", note.error);
  if (note.transcript) {
    out.key("transcript");
    writeJson(out, *note.transcript);
  }
  if (note.transcript_preview) {
    out.key("transcript_preview");
    writeJson(out, *note.transcript_preview);
  }
  writeOptional(out, "draft_text", note.draft_text);
  if (note.first_text_ms) {
    out.key("first_text_ms");
    out.number(*note.first_text_ms);
  }
  out.key("extensions");
  out.beginObject();
  for (const auto& [part, extension] : note.extensions) {
    out.key(part);
    out.string(extension);
  }
  out.endObject();
  writeOptional(out, "source_url", note.source_url);
  writeOptional(out, "episode_id", note.episode_id);
  out.endObject();
}

std::string encodeNote(const LocalNote& note) {
  JsonText out;
  writeJson(out, note);
  return out.take();
}

LocalNote decodeNote(std::string_view text) { return noteFromJson(jf::parse(text)); }

bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (hyphen ? c != '-' : !std::isxdigit(c)) return false;
  }
  return true;
}

std::string checkedID(std::string_view id) {
  if (!isUUIDText(id)) throw LocalFailure(400, "Invalid note identifier");
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

const std::set<std::string, std::less<>>& audioExtensions() {
  static const std::set<std::string, std::less<>> extensions = {"wav", "mp3", "flac",
                                                                "m4a", "mp4", "mov"};
  return extensions;
}

bool isAudioExtension(std::string_view extension) {
  return audioExtensions().count(extension) != 0;
}

bool isBusy(const LocalNote& note) {
  return note.status == "importing" || note.status == "queued" || note.status == "running";
}

void requireDeletable(const LocalNote& note) {
  if (isBusy(note)) throw LocalFailure(409, "本地转录正在进行，请稍后操作。");
}

bool markInterrupted(LocalNote& note) {
  if (!isBusy(note)) return false;
  note.error = note.status == "importing" ? "本地服务曾中断，媒体链接仍保留，可重新处理。"
                                          : "本地服务曾中断，录音仍保留，可重新转录。";
  note.status = "failed";
  return true;
}

bool hasVideo(const LocalNote& note) {
  return std::any_of(note.extensions.begin(), note.extensions.end(), [](const auto& entry) {
    return entry.second == "mp4" || entry.second == "mov";
  });
}

json noteSummary(const LocalNote& note) {
  return {{"id", note.id},
          {"title", note.title},
          {"created_at", note.created_at},
          {"status", note.status},
          {"has_video", hasVideo(note)},
          {"duration_ms", note.transcript ? note.transcript->duration_ms : int64_t{0}}};
}

json noteListing(const std::vector<const LocalNote*>& notes) {
  std::vector<const LocalNote*> ordered = notes;
  std::stable_sort(ordered.begin(), ordered.end(), [](const LocalNote* a, const LocalNote* b) {
    return a->created_at > b->created_at;
  });
  json items = json::array();
  for (const LocalNote* note : ordered) items.push_back(noteSummary(*note));
  return {{"items", std::move(items)}};
}

json noteListing(const std::map<std::string, LocalNote>& notes) {
  std::vector<const LocalNote*> pointers;
  pointers.reserve(notes.size());
  for (const auto& entry : notes) pointers.push_back(&entry.second);
  return noteListing(pointers);
}

}  // namespace vocanta
