/*
 * Turns a note id into paths under the data root and stores, loads and removes note records there.
 * Writing and removing go through NotePaths, whose constructor checks the id before any path
 * exists. Start-up runs through readBackNotes: for a UUID-named folder it sweeps leftovers, reads
 * the record, fails a busy note and writes that change back before the note enters the map.
 */
#include "transcription/note_files.h"

#include <cerrno>
#include <stdexcept>

#include "base/data_root_files.h"
#include "platform/json/json_fields.h"
#include "platform/os/files.h"

namespace vocanta {

namespace fs = std::filesystem;

// Members are initialised in declaration order, so root_ and the lower-cased id_ must stay
// declared ahead of folder_, which is joined from them.
NotePaths::NotePaths(fs::path root, std::string_view id)
    : root_(std::move(root)), id_(checkedID(id)), folder_(root_ / id_) {}

fs::path NotePaths::noteFile() const { return folder_ / data_root::kNoteRecord; }

fs::path NotePaths::vadPlan() const { return folder_ / data_root::kVadPlan; }

fs::path NotePaths::part(int64_t index, std::string_view extension) const {
  return folder_ / data_root::part(index, extension);
}

fs::path NotePaths::decodedPart(int64_t index) const {
  return folder_ / data_root::decodedPart(index);
}

fs::path NotePaths::previewCache(int64_t index) const {
  return folder_ / data_root::previewCache(index);
}

fs::path NotePaths::waveformCache(int64_t index) const {
  return folder_ / data_root::waveformCache(index);
}

void writeNoteFile(const fs::path& root, const LocalNote& note) {
  NotePaths paths(root, note.id);
  os::createPrivateDirectories(paths.folder());
  os::writeFileAtomically(paths.noteFile(), encodeNote(note), 0600);
}

LocalNote readNoteFile(const fs::path& noteFile) {
  std::optional<std::string> bytes = os::readSmallFile(noteFile);
  if (!bytes) throw os::systemError(errno, "read " + noteFile.string());
  return decodeNote(*bytes);
}

std::optional<LocalNote> readStoredNote(const fs::path& root, std::string_view folderName) {
  // Tested before the join, so a name such as ".." is not used in a path.
  if (!isUUIDText(folderName)) return std::nullopt;
  try {
    LocalNote note = readNoteFile(root / std::string(folderName) / data_root::kNoteRecord);
    // The service writes ids and folder names in lower case; anything else was not written
    // by it and could make later writes land in another folder.
    if (note.id != folderName || !isUUIDText(note.id) || checkedID(note.id) != note.id) {
      // An upper-case folder holding the same upper-case id passes the first two tests and fails
      // the third. isUUIDText runs before checkedID so that a malformed id is refused here instead
      // of throwing LocalFailure.
      return std::nullopt;
    }
    return note;
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

std::map<std::string, LocalNote> readBackNotes(const fs::path& root) {
  std::map<std::string, LocalNote> notes;
  std::error_code error;
  fs::directory_iterator it(root, error);
  if (error) throw std::system_error(error, "list " + root.string());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (isUUIDText(name)) sweepInterruptedWrites(it->path());
    std::optional<LocalNote> note = readStoredNote(root, name);
    if (!note) continue;
    if (markInterrupted(*note)) writeNoteFile(root, *note);
    std::string id = note->id;
    notes.emplace(std::move(id), std::move(*note));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if complete;
  // this test tells the two apart.
  if (error) throw std::system_error(error, "list " + root.string());
  return notes;
}

void sweepInterruptedWrites(const fs::path& noteFolder) {
  os::rollBackInterruptedAppends(noteFolder);
  os::removeAtomicWriteTemporaries(noteFolder);
}

void removeNoteFolder(const fs::path& root, std::string_view id) {
  NotePaths paths(root, id);
  std::error_code error;
  // A folder that is already gone is no error for remove_all, so removing twice succeeds.
  fs::remove_all(paths.folder(), error);
  if (error) throw std::system_error(error, "remove " + paths.folder().string());
}

}  // namespace vocanta
