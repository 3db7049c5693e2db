#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/product.h"

namespace vocanta {

// The desktop entry that makes the application folder `bundle` known to the desktop (menus,
// launchers), naming its executable, its icon and `productName`.
std::string desktopEntry(const std::filesystem::path& bundle, std::string_view productName);

// The folder desktop entries of this user live in: $XDG_DATA_HOME/applications when that is an
// absolute path, else ~/.local/share/applications.
std::filesystem::path desktopEntryFolder();

// Writes the entry for `bundle` atomically, replacing an earlier one. False when it cannot be
// written, or when the path cannot be expressed in an entry (a line break in it).
bool registerDesktopEntry(const std::filesystem::path& bundle, std::string_view productName);

}  // namespace vocanta
