/*
 * Loads, recovers and commits a note library kept as two JSON files in a data root: the current
 * document and a previous copy. loadLibrary reads the current file, falls back to recoverLibrary,
 * or writes a new empty library. After that, commit saves the old encoding as the previous copy
 * before the new document replaces the current one, and memory changes only once both writes
 * succeed.
 */
#include "library/library_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "base/data_root_files.h"
#include "base/local_failure.h"
#include "base/text.h"
#include "platform/crypto/random.h"
#include "platform/json/json_fields.h"
#include "platform/os/files.h"

namespace vocanta {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIncompatible = "笔记库版本不兼容，请保留本机文件。";
constexpr const char* kUnreadable = "本机笔记库无法读取。原文件已保留，请勿清理本机数据。";

// lstat does not follow links, so a dangling symlink still counts as present.
bool pathExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Temporary files of atomic writes that a killed process left behind (the atomic writer
// names them "." + target name + ".tmp-" + UUID). Only this process writes the library
// files while it holds the data root, so at start none of them can be in use.
void removeStaleTemporaries(const fs::path& root) {
  // The error_code overloads keep cleanup from throwing: a root that cannot be listed ends the
  // loop.
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".library.json.tmp-") || name.starts_with(".library.previous.json.tmp-")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

NoteLibrary decodeLibrary(std::string_view bytes) {
  NoteLibrary library = noteLibraryFromJson(json_fields::parse(bytes));
  // Checked after parsing, so records that do not parse fail earlier, with an error that leads to
  // recovery instead of this 409.
  if (library.schema_version != 1 || !isUUIDText(library.id)) {
    throw LocalFailure(409, kIncompatible);
  }
  return library;
}

void writeLibrary(const NoteLibrary& library, const fs::path& path) {
  os::writeFileAtomically(path, encodeLibrary(library), 0600);
}

NoteLibrary recoverLibrary(const fs::path& root) {
  NoteLibrary library;
  // The previous copy is decoded before anything is written, and even its 409 becomes the 500.
  try {
    std::optional<std::string> previous = os::readSmallFile(root / data_root::kPreviousLibrary);
    if (!previous) throw LocalFailure(500, kUnreadable);
    library = decodeLibrary(*previous);
  } catch (const std::exception&) {
    throw LocalFailure(500, kUnreadable);
  }
  // Must precede the write below, which replaces these bytes.
  if (std::optional<std::string> damaged = os::readSmallFile(root / data_root::kLibrary)) {
    os::writeFileAtomically(root / data_root::damagedLibrary(crypto::randomUUID()), *damaged, 0600);
  }
  writeLibrary(library, root / data_root::kLibrary);
  return library;
}

NoteLibrary loadLibrary(const fs::path& root) {
  removeStaleTemporaries(root);
  fs::path current = root / data_root::kLibrary;
  if (pathExists(current)) {
    try {
      std::optional<std::string> bytes = os::readSmallFile(current);
      if (!bytes) throw os::systemError(errno, "read " + current.string());
      return decodeLibrary(*bytes);
    } catch (const LocalFailure&) {
      // Has to come before the general handler, which would otherwise replace a library of another
      // version with the older copy.
      throw;
    } catch (const std::exception&) {
      return recoverLibrary(root);
    }
  }
  if (pathExists(root / data_root::kPreviousLibrary)) return recoverLibrary(root);

  NoteLibrary library;
  library.id = text::asciiLower(crypto::randomUUID());
  writeLibrary(library, current);
  return library;
}

// encoded_ reads library_, not the moved-from parameter, and so relies on the member order.
LibraryStore::LibraryStore(fs::path root, NoteLibrary library)
    : root_(std::move(root)), library_(std::move(library)), encoded_(encodeLibrary(library_)) {}

LibraryStore LibraryStore::load(const fs::path& root) {
  return LibraryStore(root, loadLibrary(root));
}

const NoteLibrary& LibraryStore::commit(NoteLibrary next) {
  if (library_.revision == std::numeric_limits<int64_t>::max()) {
    throw std::overflow_error("library revision cannot grow any further");
  }
  next.revision = library_.revision + 1;
  // Encoded first, so that a failure here leaves both files untouched.
  std::string encoded = encodeLibrary(next);
  os::writeFileAtomically(root_ / data_root::kPreviousLibrary, encoded_, 0600);
  os::writeFileAtomically(root_ / data_root::kLibrary, encoded, 0600);
  library_ = std::move(next);
  encoded_ = std::move(encoded);
  return library_;
}

}  // namespace vocanta
