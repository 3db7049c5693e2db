#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/language.h"

namespace vocanta {

// The folders are in a state that cannot be used or moved safely (two sets of data, or an
// entry of the wrong kind). The message follows the interface language.
class DataDirectoryConflict : public std::runtime_error {
 public:
  explicit DataDirectoryConflict(CompanionLanguage language);
};

enum class FileType { directory, symbolicLink, other };

struct AcquiredRoot {
  std::filesystem::path root;
  int lockDescriptor = -1;  // kept open for the life of the process
};

// Where the data lives and the lock that keeps a second instance out. Stateless; runs once,
// before anything else touches the disk.
namespace data_directory {

inline constexpr const char* kCurrentName = "VocantaLocal";
inline constexpr const char* kEarlierName = "QuenloLocal";

// The default parent: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path defaultParent();

// Nothing when another process holds the lock. Throws DataDirectoryConflict or
// std::system_error.
std::optional<AcquiredRoot> acquire(const std::filesystem::path& parent,
                                    const std::optional<std::filesystem::path>& override,
                                    CompanionLanguage language);
std::optional<AcquiredRoot> acquireLock(const std::filesystem::path& folder);

// The entry's type without following a final symbolic link; nothing when it does not exist.
std::optional<FileType> type(const std::filesystem::path& path);
// A symbolic link whose stored destination text is exactly `target`'s path text.
bool isAlias(const std::filesystem::path& path, const std::filesystem::path& target,
             std::optional<FileType> type);

}  // namespace data_directory
}  // namespace vocanta
