#include "transcription/note.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/local_failure.h"
#include "base/media_types.h"
#include "base/text.h"
#include "platform/json/json_fields.h"
#include "platform/json/json_record.h"
#include "platform/json/json_text.h"

namespace vocanta {

using nlohmann::json;
namespace jf = json_fields;

// The field lists of the records: each key once, in the order the text form writes and the
// decoder reads it. They are static rather than in an unnamed namespace so that json_record
// finds them by argument-dependent lookup.

template <class V, json_record::RecordOf<Cue> C>
static void fields(V& v, C& cue) {
  v.required("cue_id", cue.cue_id);
  v.required("start_ms", cue.start_ms);
  v.required("end_ms", cue.end_ms);
  v.required("text", cue.text);
  v.optional("edited", cue.edited);
}

template <class V, json_record::RecordOf<Transcript> T>
static void fields(V& v, T& transcript) {
  v.required("schema_version", transcript.schema_version);
  v.required("transcript_version_id", transcript.transcript_version_id);
  v.required("duration_ms", transcript.duration_ms);
  v.required("source_language", transcript.source_language);
  v.required("provider", transcript.provider);
  v.required("model", transcript.model);
  v.defaulted("segmentation_version", transcript.segmentation_version, kLegacySegmentationVersion);
  v.required("timing_granularity", transcript.timing_granularity);
  v.required("cues", transcript.cues, cueFromJson);
}

namespace {

// The note's status as it appears in the JSON form.
template <class N>
struct StatusText {
  N& note;

  std::string_view text() const { return statusText(note); }
  void read(const std::string& text) const { setStatusText(note, text); }
};

}  // namespace

template <class V, json_record::RecordOf<LocalNote> N>
static void fields(V& v, N& note) {
  v.required("id", note.id);
  v.required("title", note.title);
  v.required("language", note.language);
  v.required("created_at", note.created_at);
  v.required("parts", note.parts);
  v.required("status", StatusText<N>{note});
  v.required("progress", note.progress);
  v.optional("error", note.error);
  v.optional("transcript", note.transcript, transcriptFromJson);
  v.optional("transcript_preview", note.transcript_preview, transcriptFromJson);
  v.optional("draft_text", note.draft_text);
  v.optional("first_text_ms", note.first_text_ms);
  v.required("extensions", note.extensions);
  v.optional("source_url", note.source_url);
  v.optional("episode_id", note.episode_id);
}

json toJson(const Cue& cue) { return json_record::tree(cue); }
json toJson(const Transcript& transcript) { return json_record::tree(transcript); }
json toJson(const LocalNote& note) { return json_record::tree(note); }

Cue cueFromJson(const json& value) { return json_record::read<Cue>(value, "cue"); }
Transcript transcriptFromJson(const json& value) {
  return json_record::read<Transcript>(value, "transcript");
}
LocalNote noteFromJson(const json& value) { return json_record::read<LocalNote>(value, "note"); }

void writeJson(JsonText& out, const Cue& cue) { json_record::text(out, cue); }
void writeJson(JsonText& out, const Transcript& transcript) { json_record::text(out, transcript); }
void writeJson(JsonText& out, const LocalNote& note) { json_record::text(out, note); }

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
  return text::asciiLower(id);
}

std::string requestedLanguage(const nlohmann::json& body) {
  std::string language = "auto";
  if (auto it = body.find("language"); it != body.end() && it->is_string()) {
    language = it->get<std::string>();
  }
  for (std::string_view known : kNoteLanguages) {
    if (language == known) return language;
  }
  throw LocalFailure(400, "请选择自动、中文或英文识别。");
}

namespace {

// Each status with its JSON text.
constexpr std::pair<NoteStatus, std::string_view> kStatusTexts[] = {
    {NoteStatus::draft, "draft"},         {NoteStatus::importing, "importing"},
    {NoteStatus::queued, "queued"},       {NoteStatus::running, "running"},
    {NoteStatus::succeeded, "succeeded"}, {NoteStatus::failed, "failed"},
};

}  // namespace

std::string_view statusText(NoteStatus status) {
  for (const auto& [known, text] : kStatusTexts) {
    if (known == status) return text;
  }
  return "";
}

std::string_view statusText(const LocalNote& note) {
  if (note.status == NoteStatus::unrecognised) return note.unrecognised_status;
  return statusText(note.status);
}

void setStatusText(LocalNote& note, std::string_view text) {
  for (const auto& [status, known] : kStatusTexts) {
    if (known == text) {
      note.status = status;
      note.unrecognised_status.clear();
      return;
    }
  }
  note.status = NoteStatus::unrecognised;
  note.unrecognised_status = text;
}

bool isBusy(const LocalNote& note) {
  return note.status == NoteStatus::importing || note.status == NoteStatus::queued ||
         note.status == NoteStatus::running;
}

void requireDeletable(const LocalNote& note) {
  if (isBusy(note)) throw LocalFailure(409, "本地转录正在进行，请稍后操作。");
}

bool markInterrupted(LocalNote& note) {
  if (!isBusy(note)) return false;
  note.error = note.status == NoteStatus::importing ? "本地服务曾中断，媒体链接仍保留，可重新处理。"
                                                    : "本地服务曾中断，录音仍保留，可重新转录。";
  note.status = NoteStatus::failed;
  return true;
}

bool hasVideo(const LocalNote& note) {
  return std::any_of(note.extensions.begin(), note.extensions.end(),
                     [](const auto& entry) { return media_types::isVideoExtension(entry.second); });
}

json noteSummary(const LocalNote& note) {
  return {{"id", note.id},
          {"title", note.title},
          {"created_at", note.created_at},
          {"status", std::string(statusText(note))},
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
