#include "library/library_view.h"

#include <algorithm>

namespace vocanta {

using nlohmann::json;

std::string libraryVersion(const std::string& session, int64_t revision, int64_t jobsRevision) {
  return session + ":" + std::to_string(revision) + ":" + std::to_string(jobsRevision);
}

std::optional<LibraryEntry> libraryEntry(const NoteLibrary& library, const LocalNote* liveNote,
                                         const std::string& id) {
  auto stored = library.entries.find(id);
  bool hasStored = stored != library.entries.end();
  if (hasStored && stored->second.isTombstone()) return stored->second;
  if (!hasStored && liveNote == nullptr) return std::nullopt;

  LibraryEntry entry;
  if (hasStored) {
    entry = stored->second;
  } else {
    entry.id = id;
  }
  if (liveNote != nullptr) entry.document = *liveNote;
  if (entry.document) {
    LocalNote& document = *entry.document;
    if (entry.title) document.title = *entry.title;
    if (entry.edited) document.transcript = *entry.edited;
    LibrarySummary summary;
    summary.id = id;
    summary.title = document.title;
    summary.created_at = document.created_at;
    summary.status = statusText(document);
    summary.duration_ms =
        document.transcript ? static_cast<double>(document.transcript->duration_ms) : 0.0;
    summary.has_video = hasVideo(document);
    entry.summary = std::move(summary);
  }
  if (!entry.summary && !entry.thumbnail && !hasStored) return std::nullopt;
  return entry;
}

std::string librarySnapshot(const NoteLibrary& library, const LiveNotes& notes,
                            const std::string& version, const json* requestedVersion) {
  if (requestedVersion != nullptr && requestedVersion->is_string() &&
      requestedVersion->get_ref<const std::string&>() == version) {
    return json{{"id", library.id}, {"unchanged", true}, {"version", version}}.dump();
  }
  std::vector<std::string> ids = notes.ids();
  ids.reserve(ids.size() + library.entries.size());
  for (const auto& entry : library.entries) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  JsonText out;
  out.beginObject();
  out.key("entries");
  out.beginArray();
  for (const std::string& id : ids) {
    if (std::optional<LibraryEntry> entry = libraryEntry(library, notes.find(id), id)) {
      writeJson(out, *entry);
    }
  }
  out.endArray();
  out.key("folders");
  out.beginArray();
  for (const auto& folder : library.folders) writeJson(out, folder.second);
  out.endArray();
  out.key("id");
  out.string(library.id);
  out.key("version");
  out.string(version);
  out.endObject();
  return out.take();
}

}  // namespace vocanta
