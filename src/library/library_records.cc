#include "library/library_records.h"

#include "platform/json/json_fields.h"
#include "platform/json/json_record.h"

namespace vocanta {

using nlohmann::json;

namespace {

// A peak is read as any list of numbers; validation refuses other shapes with its own message.
std::vector<double> peakFromJson(const json& peak) {
  if (!peak.is_array()) throw DecodeError("waveform peak is not a list");
  std::vector<double> numbers;
  numbers.reserve(peak.size());
  for (const json& number : peak) {
    if (!number.is_number()) throw DecodeError("waveform peak holds a value that is not a number");
    numbers.push_back(number.get<double>());
  }
  return numbers;
}

}  // namespace

// The field lists of the records: each key once, in the order the text form writes and the
// decoder reads it. They are static rather than in an unnamed namespace so that json_record
// finds them by argument-dependent lookup.

template <class V, json_record::RecordOf<LibrarySummary> S>
static void fields(V& v, S& summary) {
  v.required("id", summary.id);
  v.required("title", summary.title);
  v.required("created_at", summary.created_at);
  v.required("status", summary.status);
  v.optional("duration_ms", summary.duration_ms);
  v.optional("has_video", summary.has_video);
}

template <class V, json_record::RecordOf<LibraryWaveform> W>
static void fields(V& v, W& waveform) {
  v.required("duration_ms", waveform.duration_ms);
  v.required("peaks", waveform.peaks, peakFromJson);
}

template <class V, json_record::RecordOf<LibraryFolder> F>
static void fields(V& v, F& folder) {
  v.required("id", folder.id);
  v.required("name", folder.name);
}

template <class V, json_record::RecordOf<LibraryEntry> E>
static void fields(V& v, E& entry) {
  v.required("id", entry.id);
  v.optional("summary", entry.summary, librarySummaryFromJson);
  v.optional("document", entry.document, noteFromJson);
  v.optional("title", entry.title);
  v.optional("favorite", entry.favorite);
  v.optional("pinned", entry.pinned);
  v.optional("folder_id", entry.folder_id);
  v.optional("edited", entry.edited, transcriptFromJson);
  v.optional("deleted", entry.deleted);
  v.optional("thumbnail", entry.thumbnail);
  v.optional("mediaDuration", entry.mediaDuration);
  v.optional("waveforms", entry.waveforms, libraryWaveformFromJson);
}

template <class V, json_record::RecordOf<NoteLibrary> L>
static void fields(V& v, L& library) {
  v.required("schema_version", library.schema_version);
  v.required("id", library.id);
  v.required("revision", library.revision);
  v.required("entries", library.entries, libraryEntryFromJson);
  v.required("folders", library.folders, libraryFolderFromJson);
}

json toJson(const LibrarySummary& summary) { return json_record::tree(summary); }
json toJson(const LibraryWaveform& waveform) { return json_record::tree(waveform); }
json toJson(const LibraryFolder& folder) { return json_record::tree(folder); }
json toJson(const LibraryEntry& entry) { return json_record::tree(entry); }
json toJson(const NoteLibrary& library) { return json_record::tree(library); }

LibrarySummary librarySummaryFromJson(const json& value) {
  return json_record::read<LibrarySummary>(value, "summary");
}
LibraryWaveform libraryWaveformFromJson(const json& value) {
  return json_record::read<LibraryWaveform>(value, "waveform");
}
LibraryFolder libraryFolderFromJson(const json& value) {
  return json_record::read<LibraryFolder>(value, "folder");
}
LibraryEntry libraryEntryFromJson(const json& value) {
  return json_record::read<LibraryEntry>(value, "entry");
}
NoteLibrary noteLibraryFromJson(const json& value) {
  return json_record::read<NoteLibrary>(value, "library");
}

void writeJson(JsonText& out, const LibrarySummary& summary) { json_record::text(out, summary); }
void writeJson(JsonText& out, const LibraryWaveform& waveform) { json_record::text(out, waveform); }
void writeJson(JsonText& out, const LibraryFolder& folder) { json_record::text(out, folder); }
void writeJson(JsonText& out, const LibraryEntry& entry) { json_record::text(out, entry); }
void writeJson(JsonText& out, const NoteLibrary& library) { json_record::text(out, library); }

std::string encodeLibrary(const NoteLibrary& library) {
  JsonText out;
  writeJson(out, library);
  return out.take();
}

std::string encodeEntry(const LibraryEntry& entry) {
  JsonText out;
  writeJson(out, entry);
  return out.take();
}

}  // namespace vocanta
