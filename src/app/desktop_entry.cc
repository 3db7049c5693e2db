#include "app/desktop_entry.h"

#include <cstdlib>
#include <system_error>

#include "base/app_folder.h"
#include "platform/os/files.h"

namespace vocanta {

namespace {

// A value of a desktop entry key: backslashes and line breaks escaped.
std::string escapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted, with the characters the quoting rule reserves
// escaped, and "%" doubled so that it is not read as a field code.
std::string quotedArgument(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return escapeValue(out);
}

}  // namespace

std::string desktopEntry(const std::filesystem::path& bundle, std::string_view productName) {
  std::filesystem::path executable = app_folder::program(bundle, app_folder::kServiceExecutable);
  std::filesystem::path icon = app_folder::menuIcon(app_folder::resources(bundle));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         escapeValue(productName) +
         "\n"
         "Exec=" +
         quotedArgument(executable.string()) +
         "\n"
         "Icon=" +
         escapeValue(icon.string()) +
         "\n"
         "Terminal=false\n"
         "Categories=AudioVideo;Audio;\n";
}

std::filesystem::path desktopEntryFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "applications";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && home[0] ? home : "/") / ".local" / "share" / "applications";
}

bool registerDesktopEntry(const std::filesystem::path& bundle, std::string_view productName) {
  if (bundle.string().find_first_of("\r\n") != std::string::npos) return false;
  std::filesystem::path folder = desktopEntryFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  try {
    os::writeFileAtomically(folder / product::kDesktopEntryName, desktopEntry(bundle, productName),
                            0644);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace vocanta
