#include "client/service_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "app/bundle.h"

extern char** environ;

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

pid_t startService(const fs::path& folder) {
  AppBundle bundle = AppBundle::forExecutable(folder / "Contents" / "MacOS" / "VocantaLocal");
  const std::string name = bundle.string("CFBundleExecutable").value_or("VocantaLocal");
  const std::string program = (folder / "Contents" / "MacOS" / name).string();
  if (::access(program.c_str(), X_OK) != 0) {
    throw std::runtime_error("no service program at " + program);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};

  // Started twice removed, so that the service is nobody's child here and outlives the client;
  // the grandchild's id (or the errno of a failed start) comes back through the pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::strerror(errno));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t service = ::fork();
    if (service != 0) {
      int message[2] = {service > 0 ? static_cast<int>(service) : -1, service > 0 ? 0 : errno};
      if (service > 0) (void)!::write(report[1], message, sizeof message);
      ::_exit(service > 0 ? 0 : 1);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    ::execve(argv[0], argv.data(), environ);
    int message[2] = {-1, errno};
    (void)!::write(report[1], message, sizeof message);
    ::_exit(127);
  }
  ::close(report[1]);
  int first[2] = {-1, 0};
  int second[2] = {-1, 0};
  ssize_t n;
  while ((n = ::read(report[0], first, sizeof first)) < 0 && errno == EINTR) {
  }
  // After the id, a failed exec of the grandchild adds its errno; a successful one closes.
  ssize_t m;
  while ((m = ::read(report[0], second, sizeof second)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof first || first[0] <= 0) {
    throw std::runtime_error(std::string("could not start ") + program);
  }
  if (m == sizeof second) {
    throw std::runtime_error("could not start " + program + ": " + std::strerror(second[1]));
  }
  return first[0];
}

}  // namespace vocanta::client
