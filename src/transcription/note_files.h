#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "transcription/note.h"

namespace vocanta {

// Paths of the files a note owns under the data root. Every path is built from a checked
// note id (a UUID, so a single plain folder name) and, for parts, a non-negative part index
// and an accepted extension, so none of them can leave the note's folder.
class NotePaths {
 public:
  // Throws LocalFailure(400, "Invalid note identifier") when `id` is not a UUID text; the
  // folder uses the id in lower case.
  NotePaths(std::filesystem::path root, std::string_view id);

  const std::string& id() const { return id_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The names are those of base/data_root_files.h.
  std::filesystem::path noteFile() const;
  std::filesystem::path vadPlan() const;

  // Throws std::invalid_argument for a negative index or an extension that is not a media
  // extension.
  std::filesystem::path part(int64_t index, std::string_view extension) const;
  std::filesystem::path decodedPart(int64_t index) const;
  std::filesystem::path previewCache(int64_t index) const;
  std::filesystem::path waveformCache(int64_t index) const;

 private:
  std::filesystem::path root_;
  std::string id_;
  std::filesystem::path folder_;
};

// Writes "note.json" of `note` atomically (0600), creating the note folder with permissions
// 0700 when missing. Throws std::system_error on file failures, LocalFailure(400) when the
// note's id is not a UUID.
void writeNoteFile(const std::filesystem::path& root, const LocalNote& note);

// Reads and decodes a "note.json". Throws std::system_error when it cannot be read and
// DecodeError when it does not hold a note.
LocalNote readNoteFile(const std::filesystem::path& noteFile);

// Reads the note stored in the folder named `folderName` under the root. Returns nothing when
// the folder name is not a UUID text, the file is missing or unreadable, it does not decode,
// or the id stored inside is not exactly the folder's name in lower case (a note read back from
// disk is never allowed to name a folder other than the one it came from).
std::optional<LocalNote> readStoredNote(const std::filesystem::path& root,
                                        std::string_view folderName);

// Reads every note back at start: each folder of the root whose name is a UUID text and
// holds a readable note (readStoredNote; others are skipped silently). A note left busy by
// an earlier process is marked failed (markInterrupted) and written back. Returns the notes
// keyed by id. Throws std::system_error when the root cannot be listed or a note cannot be
// written back.
std::map<std::string, LocalNote> readBackNotes(const std::filesystem::path& root);

// What a killed process may leave in a note folder: an unfinished part append is cut back
// (os::rollBackInterruptedAppends) and temporaries of atomic writes are removed. At start,
// before the folder is used; never throws.
void sweepInterruptedWrites(const std::filesystem::path& noteFolder);

// Removes the note folder with everything in it. Throws std::system_error on failure.
void removeNoteFolder(const std::filesystem::path& root, std::string_view id);

}  // namespace vocanta
