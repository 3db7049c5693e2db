#include "platform/os/detached.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace vocanta::os {

pid_t startDetached(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw std::system_error(EINVAL, std::generic_category(), "start");
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The middle process reports the program's id (or the errno of a failed fork) through the
  // pipe; a failed exec of the program adds its errno, a successful one closes the pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t program = ::fork();
    if (program != 0) {
      int message[2] = {program > 0 ? static_cast<int>(program) : -1, program > 0 ? 0 : errno};
      (void)!::write(report[1], message, sizeof message);
      ::_exit(program > 0 ? 0 : 1);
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
  ssize_t m;
  while ((m = ::read(report[0], second, sizeof second)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof first || first[0] <= 0) {
    throw std::system_error(n == sizeof first && first[1] != 0 ? first[1] : ECHILD,
                            std::generic_category(), "fork");
  }
  if (m == sizeof second) throw std::system_error(second[1], std::generic_category(), "exec");
  return first[0];
}

}  // namespace vocanta::os
