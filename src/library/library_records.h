#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_text.h"
#include "transcription/note.h"

namespace vocanta {

// List-view data the website supplies for notes that exist only in the library.
struct LibrarySummary {
  std::string id;
  std::string title;
  double created_at = 0;
  std::string status;
  std::optional<double> duration_ms;
  std::optional<bool> has_video;

  bool operator==(const LibrarySummary&) const = default;
};

// Stored waveform peaks. A peak is meant to be a pair of numbers in [-1, 1]; decoding accepts
// any list of numbers so that validation can refuse other shapes with its own message.
struct LibraryWaveform {
  double duration_ms = 0;
  std::vector<std::vector<double>> peaks;

  bool operator==(const LibraryWaveform&) const = default;
};

struct LibraryFolder {
  std::string id;    // lower-case UUID text, equal to its key in NoteLibrary::folders
  std::string name;  // 1 to 80 characters, stored trimmed

  bool operator==(const LibraryFolder&) const = default;
};

// One note as the website knows it. Everything but `id` is optional; `deleted` true marks a
// tombstone.
struct LibraryEntry {
  std::string id;
  std::optional<LibrarySummary> summary;
  std::optional<LocalNote> document;
  std::optional<std::string> title;
  std::optional<bool> favorite;
  std::optional<bool> pinned;
  std::optional<std::string> folder_id;
  std::optional<Transcript> edited;
  std::optional<bool> deleted;
  std::optional<std::string> thumbnail;  // data URL
  std::optional<double> mediaDuration;   // milliseconds; the key is spelled in camel case
  std::optional<std::map<std::string, LibraryWaveform>> waveforms;

  bool isTombstone() const { return deleted.value_or(false); }
  bool operator==(const LibraryEntry&) const = default;
};

// The library document, "library.json".
struct NoteLibrary {
  int64_t schema_version = 1;
  std::string id;  // UUID text, lower case when created here
  int64_t revision = 0;
  std::map<std::string, LibraryEntry> entries;   // keyed by note id
  std::map<std::string, LibraryFolder> folders;  // keyed by folder id

  bool operator==(const NoteLibrary&) const = default;
};

// JSON form: absent optionals are left out; reading requires every non-optional key with its
// type and throws DecodeError otherwise.
nlohmann::json toJson(const LibrarySummary& summary);
nlohmann::json toJson(const LibraryWaveform& waveform);
nlohmann::json toJson(const LibraryFolder& folder);
nlohmann::json toJson(const LibraryEntry& entry);
nlohmann::json toJson(const NoteLibrary& library);
LibrarySummary librarySummaryFromJson(const nlohmann::json& value);
LibraryWaveform libraryWaveformFromJson(const nlohmann::json& value);
LibraryFolder libraryFolderFromJson(const nlohmann::json& value);
LibraryEntry libraryEntryFromJson(const nlohmann::json& value);
NoteLibrary noteLibraryFromJson(const nlohmann::json& value);

// The same JSON form written straight into text (no tree), for large documents.
void writeJson(JsonText& out, const LibrarySummary& summary);
void writeJson(JsonText& out, const LibraryWaveform& waveform);
void writeJson(JsonText& out, const LibraryFolder& folder);
void writeJson(JsonText& out, const LibraryEntry& entry);
void writeJson(JsonText& out, const NoteLibrary& library);

// Compact JSON text of the document and of one entry.
std::string encodeLibrary(const NoteLibrary& library);
std::string encodeEntry(const LibraryEntry& entry);

}  // namespace vocanta
