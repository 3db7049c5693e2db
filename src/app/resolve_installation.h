#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocanta {

// The install folders of a launch: "/opt" and ~/Applications, or only the latter with
// "--install-user" among `arguments`.
std::vector<std::filesystem::path> installDirectories(const std::vector<std::string>& arguments);

// Lets the installer move this copy into place or hand over to an installed one. True when
// this process goes on to start the service (`installedBundle` then names the copy the
// desktop should know); false when it must end: it handed over, another installer runs, or the
// user chose Quit in the failure alert (Retry starts again).
// REQUIRES: the main thread; with `onScreen`, GTK initialised.
bool resolveInstallation(bool onScreen, const std::vector<std::string>& arguments,
                         bool installRequested,
                         const std::optional<std::filesystem::path>& installedTarget,
                         std::optional<std::filesystem::path>& installedBundle);

}  // namespace vocanta
