#include "client/service_start.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "app/bundle.h"
#include "app/launch.h"
#include "platform/os/detached.h"

namespace vocanta::client {
namespace fs = std::filesystem;

std::optional<fs::path> applicationFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path macos = self.parent_path();
    fs::path contents = macos.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
        contents.parent_path().extension() == ".app") {
      return contents.parent_path();
    }
  }
#ifdef VOCANTA_BUILD_APP_DIR
  if (fs::is_directory(VOCANTA_BUILD_APP_DIR, ec)) return fs::path(VOCANTA_BUILD_APP_DIR);
#endif
  return std::nullopt;
}

std::string pageOrigin(const std::optional<fs::path>& folder) {
  if (folder) {
    AppBundle bundle = AppBundle::forExecutable(*folder / "Contents" / "MacOS" / "VocantaLocal");
    if (auto origins = bundle.stringArray("QuenloAllowedOrigins"); origins && !origins->empty()) {
      return origins->front();
    }
  }
  return "http://localhost:14000";
}

fs::path serviceProgram(const fs::path& folder) {
  AppBundle bundle = AppBundle::forExecutable(folder / "Contents" / "MacOS" / "VocantaLocal");
  const std::string name = bundle.string("CFBundleExecutable").value_or("VocantaLocal");
  return folder / "Contents" / "MacOS" / name;
}

pid_t startService(const fs::path& folder) {
  const std::string program = serviceProgram(folder).string();
  if (::access(program.c_str(), X_OK) != 0) {
    throw std::runtime_error("no service program at " + program);
  }
  try {
    // In place: detached with no terminal, the start would otherwise look like an open from the
    // desktop wherever a display is set, and the folder would install itself first.
    return os::startDetached({program, std::string(kInPlaceArgument)});
  } catch (const std::system_error& error) {
    throw std::runtime_error("could not start " + program + ": " +
                             std::strerror(error.code().value()));
  }
}

}  // namespace vocanta::client
