/*
 * Chooses names for transcript files and writes them so that a reader finds either no new file or
 * a complete one. plan or planFile checks the targets early, and write checks again because the
 * file system may have changed in between. Two sets carry the state of a run: claimed_ keeps the
 * bases of two inputs apart, and written_ records targets that later writes may replace. Both hold
 * normalized absolute paths, so different spellings of one path compare equal.
 */
#include "client/output_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "client/session.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"

namespace vocanta::client {
namespace fs = std::filesystem;

namespace {

size_t nameLimit(const fs::path& folder) {
  // pathconf gives -1 on failure or when there is no fixed limit; 255 is used then.
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

fs::path normalized(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

std::string failure(const fs::path& target, int error) {
  return target.string() + ": " + std::strerror(error);
}

}  // namespace

// If the first byte left out is a continuation byte, the cut lies inside a character and moves
// back to that character's start. "aé" is three bytes; cut to 2 it becomes "a", not "a" plus half
// of "é".
std::string cutToBytes(const std::string& base, size_t maxBytes) {
  if (base.size() <= maxBytes) return base;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(base[end]) & 0xC0) == 0x80) --end;
  return base.substr(0, end);
}

std::string fileBase(const std::string& title, const std::string& fallback) {
  std::string out = text::printable(title);
  for (char& c : out) {
    if (c == '/') c = '_';
  }
  if (out.empty() || out == "." || out == "..") return fallback;
  return out;
}

std::vector<fs::path> OutputFiles::plan(const fs::path& folder, const std::string& base,
                                        const std::vector<Format>& formats) {
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  size_t longest = 0;
  // The 1 is for the dot before the format name.
  for (Format format : formats) longest = std::max(longest, std::strlen(formatName(format)) + 1);
  const size_t limit = nameLimit(where);
  std::string unique;
  for (int number = 1;; ++number) {
    const std::string suffix = number == 1 ? "" : " (" + std::to_string(number) + ")";
    // With a limit of 255 and "srt" as the longest format, the first try leaves 255 - 42 - 4 = 209
    // bytes for the base; " (2)" lowers that to 205. The base is cut rather than the suffix, which
    // must survive to keep names apart.
    const size_t room = limit > kTemporaryNameExtra + longest + suffix.size()
                            ? limit - kTemporaryNameExtra - longest - suffix.size()
                            : 1;
    unique = cutToBytes(base, room) + suffix;
    // The claim is made on the cut name, so two long titles that differ only beyond the cut also
    // get different numbers. It has no extension, so all formats of one input share a number.
    if (claimed_.insert(normalized(where / unique)).second) break;
  }
  std::vector<fs::path> targets;
  for (Format format : formats) {
    targets.push_back(where / (unique + "." + formatName(format)));
    check(targets.back());
  }
  return targets;
}

// The user's own name is taken as given: neither cut nor numbered.
std::vector<fs::path> OutputFiles::planFile(const fs::path& file) {
  check(file);
  return {file};
}

void OutputFiles::check(const fs::path& target) const {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  struct stat info {};
  // stat follows symbolic links, so the kind of the link's destination decides.
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) throw ClientFailure(target.string() + ": is a folder.");
    if (S_ISREG(info.st_mode) && !overwrite_ && !written_.count(normalized(target))) {
      throw ClientFailure(target.string() +
                          ": exists, and was not written by this run; it is left as it is "
                          "(--overwrite replaces it).");
    }
    if (!S_ISREG(info.st_mode)) {
      // Writing into a device or FIFO creates no directory entry, so the folder's permissions do
      // not matter here.
      if (::access(target.c_str(), W_OK) != 0) throw ClientFailure(failure(target, errno));
      return;
    }
  } else if (errno != ENOENT) {
    throw ClientFailure(failure(target, errno));
  }
  // Creating and renaming an entry needs both write and search permission on the folder, even when
  // the target exists.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throw ClientFailure(failure(folder, errno));
}

void OutputFiles::write(const fs::path& target, std::string_view bytes) {
  check(target);
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // Without O_CREAT, a target that has vanished since the stat is an error instead of becoming a
    // regular file. O_NOCTTY keeps a terminal target from becoming the controlling terminal.
    os::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) throw ClientFailure(failure(target, errno));
    try {
      os::writeAll(fd.get(), bytes, "write " + target.string());
    } catch (const std::exception& e) {
      throw ClientFailure(target.string() + ": " + e.what());
    }
    written_.insert(normalized(target));
    return;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Built piece by piece: GCC 12 warns (wrongly) about "." + a string here.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-";
  name += crypto::randomUUID();
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  const fs::path temporary = folder / name;
  try {
    {
      os::UniqueFd fd(
          ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd.get() < 0) throw ClientFailure(failure(target, errno));
      os::writeAll(fd.get(), bytes, "write " + target.string());
      // The data must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      if (::fsync(fd.get()) != 0) throw ClientFailure(failure(target, errno));
    }
    const bool mayReplace = overwrite_ || written_.count(normalized(target));
    // RENAME_NOREPLACE lets the kernel test and rename in one step, so a file created after the
    // check above is kept and reported as EEXIST.
    const int renamed = mayReplace ? ::rename(temporary.c_str(), target.c_str())
                                   : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD,
                                                 target.c_str(), RENAME_NOREPLACE);
    if (renamed != 0) {
      if (errno == EEXIST) {
        throw ClientFailure(target.string() +
                            ": appeared while the transcript was written; it is left as it is "
                            "(--overwrite replaces it).");
      }
      throw ClientFailure(failure(target, errno));
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  written_.insert(normalized(target));
}

}  // namespace vocanta::client
