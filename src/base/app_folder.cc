/*
 * Joins fixed names onto a path to say where each piece of an application folder lies, and works
 * the other way to recognise such a folder from an executable's path. Builders and folderOf share
 * the same constants, so both directions agree. Apart from runningExecutable, which reads a link,
 * these functions handle text alone: a returned path need not exist.
 */
#include "base/app_folder.h"

#include <system_error>

namespace vocanta::app_folder {

namespace fs = std::filesystem;

namespace {

constexpr const char* kContents = "Contents";
constexpr const char* kMacOS = "MacOS";
constexpr const char* kResources = "Resources";
constexpr const char* kExtension = ".app";
constexpr const char* kMediaFolder = "media";
constexpr const char* kDownloaderFile = "yt-dlp_linux";
constexpr const char* kRuntimeFile = "qjs";

}  // namespace

fs::path contents(const fs::path& folder) { return folder / kContents; }

fs::path information(const fs::path& folder) { return contents(folder) / "Info.plist"; }

fs::path program(const fs::path& folder, std::string_view executable) {
  // An absolute `executable` would replace the whole path here, as operator/ does, so pass a bare
  // file name.
  return contents(folder) / kMacOS / executable;
}

fs::path resources(const fs::path& folder) { return contents(folder) / kResources; }

fs::path vadModel(const fs::path& resources) { return resources / kVadModelFolder; }

fs::path menuIcon(const fs::path& resources) {
  return resources / (std::string(kMenuIconName) + ".png");
}

fs::path downloaderProgram(const fs::path& resources) {
  return resources / kMediaFolder / kDownloaderFile;
}

fs::path downloaderRuntime(const fs::path& resources) {
  return resources / kMediaFolder / kRuntimeFile;
}

std::string folderName(std::string_view name) { return std::string(name) + kExtension; }

// The comparison is case-sensitive, and a folder called just ".app" has no extension and is
// refused.
bool hasFolderName(const fs::path& folder) { return folder.extension() == kExtension; }

std::optional<fs::path> folderOf(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path folder = contents.parent_path();
  // For "/opt/X.app/Contents/MacOS/vocanta" the three levels are ".../MacOS", ".../Contents" and
  // "/opt/X.app". A short path such as "VocantaLocal" runs out into empty parents, which match no
  // name.
  if (macos.filename() != kMacOS || contents.filename() != kContents || !hasFolderName(folder)) {
    return std::nullopt;
  }
  return folder;
}

std::optional<fs::path> runningExecutable() {
  std::error_code error;
  // The error_code overload reports a failed read through `error` instead of throwing.
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return executable;
}

}  // namespace vocanta::app_folder
