#include "library/library_records.h"

#include "platform/json/json_fields.h"

namespace vocanta {

using nlohmann::json;
namespace jf = json_fields;

json toJson(const LibrarySummary& summary) {
  json out = {{"id", summary.id},
              {"title", summary.title},
              {"created_at", summary.created_at},
              {"status", summary.status}};
  if (summary.duration_ms) out["duration_ms"] = *summary.duration_ms;
  if (summary.has_video) out["has_video"] = *summary.has_video;
  return out;
}

json toJson(const LibraryWaveform& waveform) {
  return {{"duration_ms", waveform.duration_ms}, {"peaks", waveform.peaks}};
}

json toJson(const LibraryFolder& folder) { return {{"id", folder.id}, {"name", folder.name}}; }

json toJson(const LibraryEntry& entry) {
  json out = {{"id", entry.id}};
  if (entry.summary) out["summary"] = toJson(*entry.summary);
  if (entry.document) out["document"] = toJson(*entry.document);
  if (entry.title) out["title"] = *entry.title;
  if (entry.favorite) out["favorite"] = *entry.favorite;
  if (entry.pinned) out["pinned"] = *entry.pinned;
  if (entry.folder_id) out["folder_id"] = *entry.folder_id;
  if (entry.edited) out["edited"] = toJson(*entry.edited);
  if (entry.deleted) out["deleted"] = *entry.deleted;
  if (entry.thumbnail) out["thumbnail"] = *entry.thumbnail;
  if (entry.mediaDuration) out["mediaDuration"] = *entry.mediaDuration;
  if (entry.waveforms) {
    json waveforms = json::object();
    for (const auto& [key, waveform] : *entry.waveforms) waveforms[key] = toJson(waveform);
    out["waveforms"] = std::move(waveforms);
  }
  return out;
}

json toJson(const NoteLibrary& library) {
  json entries = json::object();
  for (const auto& [key, entry] : library.entries) entries[key] = toJson(entry);
  json folders = json::object();
  for (const auto& [key, folder] : library.folders) folders[key] = toJson(folder);
  return {{"schema_version", library.schema_version},
          {"id", library.id},
          {"revision", library.revision},
          {"entries", std::move(entries)},
          {"folders", std::move(folders)}};
}

LibrarySummary librarySummaryFromJson(const json& value) {
  const json& object = jf::object(value, "summary");
  LibrarySummary summary;
  summary.id = jf::requiredString(object, "id");
  summary.title = jf::requiredString(object, "title");
  summary.created_at = jf::requiredDouble(object, "created_at");
  summary.status = jf::requiredString(object, "status");
  summary.duration_ms = jf::optionalDouble(object, "duration_ms");
  summary.has_video = jf::optionalBool(object, "has_video");
  return summary;
}

LibraryWaveform libraryWaveformFromJson(const json& value) {
  const json& object = jf::object(value, "waveform");
  LibraryWaveform waveform;
  waveform.duration_ms = jf::requiredDouble(object, "duration_ms");
  const json& peaks = jf::requiredArray(object, "peaks");
  waveform.peaks.reserve(peaks.size());
  for (const json& peak : peaks) {
    if (!peak.is_array()) throw DecodeError("waveform peak is not a list");
    std::vector<double> numbers;
    numbers.reserve(peak.size());
    for (const json& number : peak) {
      if (!number.is_number())
        throw DecodeError("waveform peak holds a value that is not a number");
      numbers.push_back(number.get<double>());
    }
    waveform.peaks.push_back(std::move(numbers));
  }
  return waveform;
}

LibraryFolder libraryFolderFromJson(const json& value) {
  const json& object = jf::object(value, "folder");
  return LibraryFolder{jf::requiredString(object, "id"), jf::requiredString(object, "name")};
}

LibraryEntry libraryEntryFromJson(const json& value) {
  const json& object = jf::object(value, "entry");
  LibraryEntry entry;
  entry.id = jf::requiredString(object, "id");
  if (const json* summary = jf::optionalValue(object, "summary")) {
    entry.summary = librarySummaryFromJson(*summary);
  }
  if (const json* document = jf::optionalValue(object, "document")) {
    entry.document = noteFromJson(*document);
  }
  entry.title = jf::optionalString(object, "title");
  entry.favorite = jf::optionalBool(object, "favorite");
  entry.pinned = jf::optionalBool(object, "pinned");
  entry.folder_id = jf::optionalString(object, "folder_id");
  if (const json* edited = jf::optionalValue(object, "edited")) {
    entry.edited = transcriptFromJson(*edited);
  }
  entry.deleted = jf::optionalBool(object, "deleted");
  entry.thumbnail = jf::optionalString(object, "thumbnail");
  entry.mediaDuration = jf::optionalDouble(object, "mediaDuration");
  if (const json* waveforms = jf::optionalValue(object, "waveforms")) {
    const json& map = jf::object(*waveforms, "waveforms");
    entry.waveforms.emplace();
    for (const auto& [key, waveform] : map.items()) {
      entry.waveforms->emplace(key, libraryWaveformFromJson(waveform));
    }
  }
  return entry;
}

NoteLibrary noteLibraryFromJson(const json& value) {
  const json& object = jf::object(value, "library");
  NoteLibrary library;
  library.schema_version = jf::requiredInt(object, "schema_version");
  library.id = jf::requiredString(object, "id");
  library.revision = jf::requiredInt(object, "revision");
  for (const auto& [key, entry] : jf::requiredObject(object, "entries").items()) {
    library.entries.emplace(key, libraryEntryFromJson(entry));
  }
  for (const auto& [key, folder] : jf::requiredObject(object, "folders").items()) {
    library.folders.emplace(key, libraryFolderFromJson(folder));
  }
  return library;
}

void writeJson(JsonText& out, const LibrarySummary& summary) {
  out.beginObject();
  out.key("id");
  out.string(summary.id);
  out.key("title");
  out.string(summary.title);
  out.key("created_at");
  out.number(summary.created_at);
  out.key("status");
  out.string(summary.status);
  if (summary.duration_ms) {
    out.key("duration_ms");
    out.number(*summary.duration_ms);
  }
  if (summary.has_video) {
    out.key("has_video");
    out.boolean(*summary.has_video);
  }
  out.endObject();
}

void writeJson(JsonText& out, const LibraryWaveform& waveform) {
  out.beginObject();
  out.key("duration_ms");
  out.number(waveform.duration_ms);
  out.key("peaks");
  out.beginArray();
  for (const std::vector<double>& peak : waveform.peaks) {
    out.beginArray();
    for (double value : peak) out.number(value);
    out.endArray();
  }
  out.endArray();
  out.endObject();
}

void writeJson(JsonText& out, const LibraryFolder& folder) {
  out.beginObject();
  out.key("id");
  out.string(folder.id);
  out.key("name");
  out.string(folder.name);
  out.endObject();
}

void writeJson(JsonText& out, const LibraryEntry& entry) {
  out.beginObject();
  out.key("id");
  out.string(entry.id);
  if (entry.summary) {
    out.key("summary");
    writeJson(out, *entry.summary);
  }
  if (entry.document) {
    out.key("document");
    writeJson(out, *entry.document);
  }
  if (entry.title) {
    out.key("title");
    out.string(*entry.title);
  }
  if (entry.favorite) {
    out.key("favorite");
    out.boolean(*entry.favorite);
  }
  if (entry.pinned) {
    out.key("pinned");
    out.boolean(*entry.pinned);
  }
  if (entry.folder_id) {
    out.key("folder_id");
    out.string(*entry.folder_id);
  }
  if (entry.edited) {
    out.key("edited");
    writeJson(out, *entry.edited);
  }
  if (entry.deleted) {
    out.key("deleted");
    out.boolean(*entry.deleted);
  }
  if (entry.thumbnail) {
    out.key("thumbnail");
    out.string(*entry.thumbnail);
  }
  if (entry.mediaDuration) {
    out.key("mediaDuration");
    out.number(*entry.mediaDuration);
  }
  if (entry.waveforms) {
    out.key("waveforms");
    out.beginObject();
    for (const auto& [key, waveform] : *entry.waveforms) {
      out.key(key);
      writeJson(out, waveform);
    }
    out.endObject();
  }
  out.endObject();
}

void writeJson(JsonText& out, const NoteLibrary& library) {
  out.beginObject();
  out.key("schema_version");
  out.number(library.schema_version);
  out.key("id");
  out.string(library.id);
  out.key("revision");
  out.number(library.revision);
  out.key("entries");
  out.beginObject();
  for (const auto& [key, entry] : library.entries) {
    out.key(key);
    writeJson(out, entry);
  }
  out.endObject();
  out.key("folders");
  out.beginObject();
  for (const auto& [key, folder] : library.folders) {
    out.key(key);
    writeJson(out, folder);
  }
  out.endObject();
  out.endObject();
}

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
