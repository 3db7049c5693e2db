#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "base/data_root_files.h"
#include "platform/crypto/random.h"

namespace vocanta::os {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void UniqueFd::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw systemError(errno, "close");
}

std::system_error systemError(int error, const std::string& what) {
  return std::system_error(error == 0 ? EIO : error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError(errno, what);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void syncDirectory(const std::filesystem::path& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw systemError(errno, "open " + path.string());
  if (::fsync(dir.get()) != 0 && errno != EINVAL)
    throw systemError(errno, "fsync " + path.string());
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         Durability durability) {
  const bool synced = durability == Durability::kSynced;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temporary =
      folder / data_root::atomicWriteTemporary(path.filename().string(), crypto::randomUUID());
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) throw systemError(errno, "create " + temporary.string());
  try {
    writeAll(fd.get(), bytes, "write " + temporary.string());
    if (::fchmod(fd.get(), mode) != 0) throw systemError(errno, "chmod " + temporary.string());
    if (synced && ::fsync(fd.get()) != 0) throw systemError(errno, "fsync " + temporary.string());
    if (::close(fd.release()) != 0) throw systemError(errno, "close " + temporary.string());
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      throw systemError(errno, "rename " + path.string());
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (synced) syncDirectory(folder);
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, Links links,
                                         size_t maxBytes) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  if (static_cast<uintmax_t>(st.st_size) > maxBytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char piece[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      errno = EFBIG;
      return std::nullopt;
    }
    out.append(piece, static_cast<size_t>(n));
  }
  return out;
}

namespace {

bool isRegularFile(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void removeAtomicWriteTemporaries(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::optional<std::string_view> unique = data_root::atomicWriteUnique(name);
    if (!unique || !crypto::isUUIDText(*unique)) continue;
    if (isRegularFile(it->path())) ::unlink(it->path().c_str());
  }
}

void createPrivateDirectories(const std::filesystem::path& path) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw systemError(EEXIST, "create folder " + path.string());
  }
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) createPrivateDirectories(parent);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw systemError(errno, "create folder " + path.string());
  }
}

}  // namespace vocanta::os

namespace vocanta::os {

namespace {

std::filesystem::path appendMarker(const std::filesystem::path& destination) {
  return destination.parent_path() / data_root::appendMarker(destination.filename().string());
}

// "{size before} {size after}\n"; the line end shows the marker was written whole.
void writeAppendMarker(const std::filesystem::path& marker, int64_t start, int64_t end) {
  std::string text = std::to_string(start) + " " + std::to_string(end) + "\n";
  UniqueFd fd(::open(marker.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) throw systemError(errno, "create " + marker.string());
  try {
    writeAll(fd.get(), text, "write " + marker.string());
    fd.close();
  } catch (...) {
    ::unlink(marker.c_str());
    throw;
  }
}

std::optional<std::pair<int64_t, int64_t>> parseAppendMarker(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  int64_t start = -1;
  int64_t end = -1;
  std::string_view first = text.substr(0, space);
  std::string_view second = text.substr(space + 1);
  auto a = std::from_chars(first.data(), first.data() + first.size(), start);
  auto b = std::from_chars(second.data(), second.data() + second.size(), end);
  if (first.empty() || second.empty() || a.ec != std::errc() ||
      a.ptr != first.data() + first.size() || b.ec != std::errc() ||
      b.ptr != second.data() + second.size() || start < 0 || end < start) {
    return std::nullopt;
  }
  return std::make_pair(start, end);
}

}  // namespace

int64_t appendWholeFile(const std::filesystem::path& destination,
                        const std::filesystem::path& source) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) throw systemError(errno, "open " + source.string());
  struct stat sourceStat;
  if (::fstat(in.get(), &sourceStat) != 0) throw systemError(errno, "stat " + source.string());
  UniqueFd out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (out.get() < 0) throw systemError(errno, "open " + destination.string());
  struct stat st;
  if (::fstat(out.get(), &st) != 0) throw systemError(errno, "stat " + destination.string());
  if (!S_ISREG(st.st_mode) || !S_ISREG(sourceStat.st_mode)) {
    throw systemError(EINVAL, "append to " + destination.string());
  }
  const int64_t start = st.st_size;
  const int64_t end = start + sourceStat.st_size;
  std::filesystem::path marker = appendMarker(destination);
  writeAppendMarker(marker, start, end);
  try {
    // The kernel copies between the files at the destination's end; the bytes never pass
    // through here. Between file systems that cannot do that, they are copied in pieces.
    loff_t at = start;
    bool inKernel = true;
    while (at < end) {
      size_t want = static_cast<size_t>(end - at);
      ssize_t n;
      if (inKernel) {
        n = ::copy_file_range(in.get(), nullptr, out.get(), &at, want, 0);
        if (n < 0 && at == start &&
            (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
          inKernel = false;
          continue;
        }
      } else {
        char piece[65536];
        n = ::pread(in.get(), piece, std::min(want, sizeof piece), at - start);
        for (ssize_t written = 0; written < n;) {
          ssize_t w =
              ::pwrite(out.get(), piece + written, static_cast<size_t>(n - written), at + written);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) throw systemError(w < 0 ? errno : EIO, "append to " + destination.string());
          written += w;
        }
        if (n > 0) at += n;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        throw systemError(errno, "append to " + destination.string());
      }
      if (n == 0) throw systemError(EIO, "append to " + destination.string() + ": source ended");
    }
    out.close();
  } catch (...) {
    // A full disk or a failed write: cut the part back so the next attempt starts where the
    // last whole append ended. Should that fail too, the marker stays for the next attempt.
    int fd =
        out.get() >= 0 ? out.get() : ::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(start)) == 0) ::unlink(marker.c_str());
    if (fd >= 0 && fd != out.get()) ::close(fd);
    throw;
  }
  // A marker that cannot be removed is harmless: the destination now ends at `end`, which the
  // roll-back never cuts.
  ::unlink(marker.c_str());
  return start;
}

void rollBackInterruptedAppend(const std::filesystem::path& destination) {
  std::filesystem::path marker = appendMarker(destination);
  std::optional<std::string> text = readSmallFile(marker);
  if (!text) {
    if (errno != ENOENT) ::unlink(marker.c_str());
    return;
  }
  // A marker that was not written whole was written before its copy started.
  if (auto sizes = parseAppendMarker(*text)) {
    auto [start, end] = *sizes;
    UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > start &&
        st.st_size < end) {
      if (::ftruncate(fd.get(), static_cast<off_t>(start)) != 0) {
        throw systemError(errno, "roll back " + destination.string());
      }
    }
  }
  ::unlink(marker.c_str());
}

void rollBackInterruptedAppends(const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::filesystem::path> destinations;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (std::optional<std::string_view> appended = data_root::appendedName(name)) {
      destinations.push_back(folder / std::string(*appended));
    }
  }
  for (const auto& destination : destinations) {
    try {
      rollBackInterruptedAppend(destination);
    } catch (const std::system_error&) {
      // Left for the next start; an upload to this part rolls back before it appends.
    }
  }
}

}  // namespace vocanta::os
