#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "library/library_records.h"

namespace vocanta {

// Decodes a library document. Malformed text or records throw DecodeError; a document of
// another format version (schema_version not 1, or an id that is not a UUID) throws
// LocalFailure(409, "笔记库版本不兼容，请保留本机文件。").
NoteLibrary decodeLibrary(std::string_view bytes);

// One durable, atomic write of `library` to `path` (0600; the file and its folder are synced
// so that both the content and the rename survive a crash). Throws std::system_error.
void writeLibrary(const NoteLibrary& library, const std::filesystem::path& path);

// Restores the library from "library.previous.json": the unreadable current file is kept
// byte for byte as "library-damaged-{UUID}.json" (0600) and the previous copy becomes
// "library.json". A previous copy that cannot be read or decoded throws
// LocalFailure(500, "本机笔记库无法读取。原文件已保留，请勿清理本机数据。").
NoteLibrary recoverLibrary(const std::filesystem::path& root);

// The library to start with: "library.json" when it decodes; a 409 of decodeLibrary is
// thrown with both files left untouched; any other failure to read it, or a missing file
// beside a previous copy, goes to recoverLibrary; with neither file a new empty library
// (revision 0, a fresh lower-case id) is written and returned. Temporary files of library
// writes interrupted by an earlier process are removed first.
NoteLibrary loadLibrary(const std::filesystem::path& root);

// The committed library document of one data root. Owned by the core and used only on its
// serialized context; not thread-safe.
class LibraryStore {
 public:
  // loadLibrary(root); throws what it throws.
  static LibraryStore load(const std::filesystem::path& root);

  const NoteLibrary& library() const { return library_; }
  const std::filesystem::path& root() const { return root_; }

  // Makes `next` the current library with revision current + 1 (whatever revision `next`
  // carries): the current document is written to "library.previous.json", then `next` to
  // "library.json". On a failure of either write the exception is thrown and the library in
  // memory stays as it was. Returns the committed library.
  const NoteLibrary& commit(NoteLibrary next);

 private:
  LibraryStore(std::filesystem::path root, NoteLibrary library);

  std::filesystem::path root_;
  NoteLibrary library_;
  // The encoding of library_, kept so that writing the previous copy costs no re-encoding.
  std::string encoded_;
};

}  // namespace vocanta
