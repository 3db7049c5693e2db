#include "app/data_directory.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/data_root_files.h"
#include "platform/os/files.h"

namespace vocanta {

namespace {

const char* conflictMessage(CompanionLanguage language) {
  switch (language) {
    case CompanionLanguage::traditional:
      return "發現兩套本地資料或無法安全遷移的目錄。請先備份現有資料，再聯絡支援。";
    case CompanionLanguage::english:
      return "Vocanta found conflicting local data locations. Back up your local data and "
             "contact support.";
    case CompanionLanguage::simplified:
      break;
  }
  return "发现两套本地数据或无法安全迁移的目录。请先备份现有数据，再联系支持。";
}

// renameat2 with RENAME_EXCHANGE: both names swap in one step.
int exchangeNames(const char* a, const char* b) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
}

}  // namespace

DataDirectoryConflict::DataDirectoryConflict(CompanionLanguage language)
    : std::runtime_error(conflictMessage(language)) {}

namespace data_directory {

std::filesystem::path defaultParent() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && home[0] ? home : "/") / ".local" / "share";
}

std::optional<FileType> type(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw os::systemError(errno, path.string());
  }
  if (S_ISDIR(st.st_mode)) return FileType::directory;
  if (S_ISLNK(st.st_mode)) return FileType::symbolicLink;
  return FileType::other;
}

bool isAlias(const std::filesystem::path& path, const std::filesystem::path& target,
             std::optional<FileType> entryType) {
  if (entryType != FileType::symbolicLink) return false;
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) throw os::systemError(errno, path.string());
  return std::string(buffer.data(), static_cast<size_t>(n)) == target.string();
}

std::optional<AcquiredRoot> acquireLock(const std::filesystem::path& folder) {
  os::createPrivateDirectories(folder);
  std::filesystem::path lockFile = folder / data_root::kServiceLock;
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os::systemError(errno, lockFile.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw os::systemError(error, lockFile.string());
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(folder, ec);
  if (ec || ::chmod(resolved.c_str(), 0700) != 0) {
    int error = ec ? ec.value() : errno;
    ::close(fd);
    throw os::systemError(error, folder.string());
  }
  return AcquiredRoot{folder, fd};
}

std::optional<AcquiredRoot> acquire(const std::filesystem::path& parent,
                                    const std::optional<std::filesystem::path>& override,
                                    CompanionLanguage language) {
  if (override) return acquireLock(*override);
  std::filesystem::path current = parent / kCurrentName;
  std::filesystem::path earlier = parent / kEarlierName;
  auto currentType = type(current);
  auto earlierType = type(earlier);

  if (!earlierType || isAlias(earlier, current, earlierType)) {
    if (!currentType || currentType == FileType::directory) return acquireLock(current);
    throw DataDirectoryConflict(language);
  }

  // The data is still under the earlier name and moves now.
  if (earlierType != FileType::directory) throw DataDirectoryConflict(language);
  if (currentType && !isAlias(current, current, currentType)) throw DataDirectoryConflict(language);
  std::optional<AcquiredRoot> locked = acquireLock(earlier);
  if (!locked) return std::nullopt;
  int fd = locked->lockDescriptor;
  try {
    currentType = type(current);
    earlierType = type(earlier);
    if (isAlias(earlier, current, earlierType) && currentType == FileType::directory) {
      return AcquiredRoot{current, fd};
    }
    if (earlierType != FileType::directory ||
        (currentType && !isAlias(current, current, currentType))) {
      throw DataDirectoryConflict(language);
    }
    if (!currentType && ::symlink(current.c_str(), current.c_str()) != 0) {
      throw os::systemError(errno, current.string());
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (exchangeNames(current.c_str(), earlier.c_str()) != 0) {
    int error = errno;
    ::unlink(current.c_str());
    ::close(fd);
    throw os::systemError(error, "move " + earlier.string());
  }
  return AcquiredRoot{current, fd};
}

}  // namespace data_directory
}  // namespace vocanta
