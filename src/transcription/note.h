#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocanta {

// One timed line of a transcript.
struct Cue {
  int64_t cue_id = 0;          // 1-based position in the list as produced
  int64_t start_ms = 0;        // on the recording's timeline
  int64_t end_ms = 0;          // greater than start_ms
  std::string text;            // trimmed of white space and line breaks
  std::optional<bool> edited;  // true once a batch edit has changed the cue

  bool operator==(const Cue&) const = default;
};

inline constexpr const char* kTranscriptProvider = "whisperkit_local";
inline constexpr const char* kSegmentationVersion = "silero-v6.2-pack30-v1";
// Read in place of a missing "segmentation_version" (transcripts older than the key).
inline constexpr const char* kLegacySegmentationVersion = "cue-v1";
inline constexpr const char* kTimingGranularity = "segment";

struct Transcript {
  int64_t schema_version = 1;
  std::string transcript_version_id;  // canonical upper-case UUID text
  int64_t duration_ms = 0;
  std::string source_language;
  std::string provider = kTranscriptProvider;
  std::string model;
  std::string segmentation_version = kSegmentationVersion;
  std::string timing_granularity = kTimingGranularity;
  std::vector<Cue> cues;

  bool operator==(const Transcript&) const = default;
};

// Where a note's work stands. The JSON form is the text of the same name ("draft", …).
enum class NoteStatus {
  draft,
  importing,
  queued,
  running,
  succeeded,
  failed,
  // A status text that names none of the above, read from a file or a request. The text is
  // kept in LocalNote::unrecognised_status so that the note writes back unchanged.
  unrecognised,
};

// A recording and everything known about it.
struct LocalNote {
  std::string id;  // lower-case UUID text
  std::string title;
  std::string language;
  double created_at = 0;  // seconds since 1970-01-01 UTC
  int64_t parts = 1;
  NoteStatus status = NoteStatus::draft;
  std::string unrecognised_status;  // the status text, only while status is unrecognised
  double progress = 0;
  std::optional<std::string> error;
  std::optional<Transcript> transcript;
  std::optional<Transcript> transcript_preview;
  std::optional<std::string> draft_text;
  std::optional<int64_t> first_text_ms;
  // Part index in decimal → extension, one entry per completely stored part.
  std::map<std::string, std::string> extensions;
  std::optional<std::string> source_url;
  std::optional<std::string> episode_id;

  bool operator==(const LocalNote&) const = default;
};

// JSON form: absent optionals are left out (never null). Reading requires every
// non-optional key with its type (DecodeError otherwise); unknown keys are ignored.
nlohmann::json toJson(const Cue& cue);
nlohmann::json toJson(const Transcript& transcript);
nlohmann::json toJson(const LocalNote& note);
Cue cueFromJson(const nlohmann::json& value);
Transcript transcriptFromJson(const nlohmann::json& value);
LocalNote noteFromJson(const nlohmann::json& value);

class JsonText;
// The same JSON form written straight into text (no tree), for large documents.
void writeJson(JsonText& out, const Cue& cue);
void writeJson(JsonText& out, const Transcript& transcript);
void writeJson(JsonText& out, const LocalNote& note);

// Compact JSON text of a note, and its inverse (DecodeError for malformed text or records).
std::string encodeNote(const LocalNote& note);
LocalNote decodeNote(std::string_view text);

// Accepts a UUID text (8-4-4-4-12 hexadecimal digits, either case) and returns it in lower
// case; anything else throws LocalFailure(400, "Invalid note identifier").
std::string checkedID(std::string_view id);

// The languages a note may ask for: "auto" (detected), "zh", "zh-CN", "zh-TW", "en".
inline constexpr std::string_view kNoteLanguages[] = {"auto", "zh", "zh-CN", "zh-TW", "en"};

// The "language" of a request body that creates a note: "auto" when it is absent or not a
// string; one of kNoteLanguages, else LocalFailure(400, "请选择自动、中文或英文识别。").
std::string requestedLanguage(const nlohmann::json& body);

// True when `text` is a UUID text in either case.
bool isUUIDText(std::string_view text);

// The JSON text of a status ("draft", …); empty for NoteStatus::unrecognised.
std::string_view statusText(NoteStatus status);
// The JSON text of the note's status, the kept text when it is unrecognised.
std::string_view statusText(const LocalNote& note);
// Sets the note's status from its JSON text. Any text is accepted: one that names no status
// makes the status unrecognised and is kept as it is.
void setStatusText(LocalNote& note, std::string_view text);

// True while a job owns the note: importing, queued or running.
bool isBusy(const LocalNote& note);

// Refuses to delete a busy note: LocalFailure(409, "本地转录正在进行，请稍后操作。").
void requireDeletable(const LocalNote& note);

// For a note read back at start: a note left busy by an earlier process becomes "failed"
// with the message that its media or recording is retained (progress is kept). Returns
// whether the note changed and must be written back.
bool markInterrupted(LocalNote& note);

// True when any stored part is a video container ("mp4" or "mov").
bool hasVideo(const LocalNote& note);

// One item of the note listing: id, title, created_at, status, has_video, duration_ms.
nlohmann::json noteSummary(const LocalNote& note);

// The answer of the note listing: {"items": [...]}, newest first by created_at.
nlohmann::json noteListing(const std::vector<const LocalNote*>& notes);
nlohmann::json noteListing(const std::map<std::string, LocalNote>& notes);

}  // namespace vocanta
