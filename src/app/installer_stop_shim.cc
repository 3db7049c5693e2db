// Preloaded (LD_PRELOAD) into an installer under test: stops the process with SIGSTOP at one
// step of its own on the file system, so that the test sees the folders as that step left them
// and kills the installer right there. VOCANTA_STOP_AT is "<mkdir|rename> <before|after>
// <name prefix>": the first mkdir, or the first rename, whose new path ends in a name that
// starts with the prefix stops the process before or after the call. Without the setting
// nothing stops. The setting and LD_PRELOAD are read once and taken out of the environment, so
// that the programs the installer starts run as they would.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Call { none, mkdir, rename };

Call stopCall = Call::none;
bool stopAfter = false;
char stopPrefix[256] = {};
bool stopped = false;

__attribute__((constructor)) void readSetting() {
  const char* setting = std::getenv("VOCANTA_STOP_AT");
  char call[16] = {}, when[16] = {};
  int used = 0;
  if (setting && std::sscanf(setting, "%15s %15s %n", call, when, &used) == 2 &&
      std::strlen(setting + used) < sizeof stopPrefix) {
    std::strcpy(stopPrefix, setting + used);
    stopAfter = std::strcmp(when, "after") == 0;
    if (std::strcmp(call, "mkdir") == 0) stopCall = Call::mkdir;
    if (std::strcmp(call, "rename") == 0) stopCall = Call::rename;
  }
  ::unsetenv("VOCANTA_STOP_AT");
  ::unsetenv("LD_PRELOAD");
}

// Whether this call on `path` is the step to stop at (once).
bool matches(Call call, const char* path) {
  if (stopped || call != stopCall || !path) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (std::strncmp(name, stopPrefix, std::strlen(stopPrefix)) != 0) return false;
  stopped = true;
  return true;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int mkdir(const char* path, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  const bool stop = matches(Call::mkdir, path);
  if (stop && !stopAfter) ::raise(SIGSTOP);
  const int result = real(path, mode);
  if (stop && stopAfter) ::raise(SIGSTOP);
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  const bool stop = matches(Call::rename, to);
  if (stop && !stopAfter) ::raise(SIGSTOP);
  const int result = real(from, to);
  if (stop && stopAfter) ::raise(SIGSTOP);
  return result;
}
