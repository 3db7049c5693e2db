#pragma once

// The layout of the application folder, built and recognised here: a reader finds what the
// folder holds in one place. Paths only; the modules that own the files decide what goes into
// them.
//
// <name>.app/
//   Contents/
//     Info.plist                         the information dictionary (app/bundle)
//     MacOS/<executable>                 the service, "VocantaLocal" (CFBundleExecutable names it)
//     MacOS/vocanta                      the command-line client (client/service_start)
//     Resources/
//       SileroVAD/                       the voice-activity model (transcription/silero_vad)
//       media/yt-dlp_linux               the platform downloader (media/downloader_files)
//       media/qjs                        its JavaScript runtime
//       vocanta-menu.png                 the tray icon (app/tray_item, app/desktop_entry)
//     _CodeSignature/CodeResources.json  the signature over the rest of Contents, named by
//                                        its owner (app/bundle_signature)
//
// A program runs inside an application folder when its executable lies in
// <name>.app/Contents/MacOS/. The running program's resources folder is found once, at the
// start, and handed to whoever needs it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vocanta::app_folder {

inline constexpr const char* kServiceExecutable = "VocantaLocal";
inline constexpr const char* kVadModelFolder = "SileroVAD";
inline constexpr const char* kMenuIconName = "vocanta-menu";  // the image, without ".png"

// In `folder`, an application folder.
std::filesystem::path contents(const std::filesystem::path& folder);
std::filesystem::path information(const std::filesystem::path& folder);
std::filesystem::path program(const std::filesystem::path& folder, std::string_view executable);
std::filesystem::path resources(const std::filesystem::path& folder);

// In `resources`, an application folder's resources folder.
std::filesystem::path vadModel(const std::filesystem::path& resources);
std::filesystem::path menuIcon(const std::filesystem::path& resources);
std::filesystem::path downloaderProgram(const std::filesystem::path& resources);
std::filesystem::path downloaderRuntime(const std::filesystem::path& resources);

// "<name>.app", and whether a folder is named so.
std::string folderName(std::string_view name);
bool hasFolderName(const std::filesystem::path& folder);

// The application folder whose Contents/MacOS holds `executable`; nothing for a program
// anywhere else.
std::optional<std::filesystem::path> folderOf(const std::filesystem::path& executable);

// The path of the running program's executable (/proc/self/exe); nothing when it cannot be
// read.
std::optional<std::filesystem::path> runningExecutable();

}  // namespace vocanta::app_folder
