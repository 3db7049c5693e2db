#include "client/service_start.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "app/bundle.h"
#include "app/launch.h"
#include "base/app_folder.h"
#include "platform/os/detached.h"

namespace vocanta::client {
namespace fs = std::filesystem;

namespace {

// The folder with its information dictionary, as the service in it reads it.
AppBundle serviceBundle(const fs::path& folder) {
  return AppBundle::forExecutable(app_folder::program(folder, app_folder::kServiceExecutable));
}

}  // namespace

std::optional<fs::path> applicationFolder() {
  if (std::optional<fs::path> self = app_folder::runningExecutable()) {
    if (std::optional<fs::path> folder = app_folder::folderOf(*self)) return folder;
  }
#ifdef VOCANTA_BUILD_APP_DIR
  std::error_code ec;
  if (fs::is_directory(VOCANTA_BUILD_APP_DIR, ec)) return fs::path(VOCANTA_BUILD_APP_DIR);
#endif
  return std::nullopt;
}

std::string pageOrigin(const std::optional<fs::path>& folder) {
  if (folder) {
    AppBundle bundle = serviceBundle(*folder);
    if (auto origins = bundle.stringArray("QuenloAllowedOrigins"); origins && !origins->empty()) {
      return origins->front();
    }
  }
  return "http://localhost:14000";
}

fs::path serviceProgram(const fs::path& folder) {
  const std::string name =
      serviceBundle(folder).string("CFBundleExecutable").value_or(app_folder::kServiceExecutable);
  return app_folder::program(folder, name);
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
