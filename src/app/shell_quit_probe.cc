// A stand-in for the service executable in the shell's tests: the real desktop shell around a
// start that only claims the data root, with one running child in the downloader registry's
// place. Its service line names that child, so that a test can see it gone after a quit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop_shell.h"
#include "app/quit_hooks.h"

int main(int argc, char** argv) {
  pid_t downloader = ::fork();
  if (downloader == 0) {
    ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  vocanta::quit_hooks::add([downloader] {
    ::kill(downloader, SIGTERM);
    ::waitpid(downloader, nullptr, 0);
  });
  std::vector<std::string> arguments(argv + 1, argv + argc);
  vocanta::runDesktopShell(arguments, [downloader]() -> std::optional<std::filesystem::path> {
    const char* root = std::getenv("VOCANTA_LOCAL_ROOT");
    std::filesystem::path folder = root ? root : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(folder);
    std::printf("Vocanta local service: stand-in with child %d\n", static_cast<int>(downloader));
    std::fflush(stdout);
    return folder;
  });
}
