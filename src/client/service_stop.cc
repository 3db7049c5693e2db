/*
 * Keeps one JSON record per port that identifies a started process by pid, start time and
 * executable path, and later uses it to signal that process. Since the system reuses pids, all
 * three values must match /proc before SIGTERM is sent. A record that no longer matches is
 * deleted, as is one whose process has ended; it stays when the wait runs out, so that the stop
 * can be tried again.
 */
#include "client/service_stop.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/client_files.h"
#include "platform/os/files.h"

namespace vocanta::client {
namespace fs = std::filesystem;
namespace {

fs::path recordOf(uint16_t port) {
  return stateFolder() / ("service-" + std::to_string(port) + ".json");
}

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/PID/stat),
// which tells it apart from a later process with the same id; 0 when it does not run (also
// when it has ended and waits for its parent to collect it).
uint64_t startTicks(pid_t pid) {
  auto stat = os::readSmallFile("/proc/" + std::to_string(pid) + "/stat", os::Links::kFollow);
  if (!stat) return 0;
  // The command name in field 2 stands in parentheses and may itself hold spaces or ")", so fields
  // are counted from the last ")".
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat->substr(close + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return 0;
  std::string field;
  // The state was field 3; this skips fields 4 to 21, which leaves the stream at field 22.
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  uint64_t ticks = 0;
  fields >> ticks;
  return ticks;
}

fs::path programOf(pid_t pid) {
  std::error_code ignored;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
}

}  // namespace

void rememberStartedService(uint16_t port, pid_t pid, const fs::path& program) {
  try {
    os::createPrivateDirectories(stateFolder());
    // The path is stored with symbolic links resolved, because /proc/PID/exe, which it is compared
    // with on stop, shows the resolved one.
    const nlohmann::json record{{"pid", pid},
                                {"start_ticks", startTicks(pid)},
                                {"program", fs::weakly_canonical(program).string()}};
    os::writeFileAtomically(recordOf(port), record.dump(), 0600);
  } catch (const std::exception&) {
  }
}

int stopStartedService(uint16_t port, bool serviceAnswers, ProgressLine& progress) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const nlohmann::json record =
      nlohmann::json::parse(os::readSmallFile(recordOf(port)).value_or(""), nullptr, false);
  pid_t pid = 0;
  bool ours = false;
  if (record.is_object() && record.value("pid", nlohmann::json()).is_number_integer()) {
    pid = record["pid"].get<pid_t>();
    // kill() takes 0 and negative numbers for process groups, hence the check of the sign. A start
    // time of 0 means "not running" and must not match a record that lacks the value.
    ours = pid > 0 && startTicks(pid) != 0 &&
           startTicks(pid) == record.value("start_ticks", uint64_t{0}) &&
           programOf(pid) == fs::path(record.value("program", ""));
  }
  if (!ours) {
    std::error_code ignored;
    fs::remove(recordOf(port), ignored);
    if (!serviceAnswers) {
      progress.message("No Vocanta service runs on " + where + "; nothing to stop.");
      return 0;
    }
    progress.message("vocanta: the service on " + where +
                     " was not started by vocanta; quit it where it was started (its tray "
                     "menu, or the program that runs it).");
    return 1;
  }
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Comparing start times ends the wait also when the pid has already passed to a new process.
  while (startTicks(pid) == record.value("start_ticks", uint64_t{0})) {
    if (std::chrono::steady_clock::now() > deadline) {
      progress.message("vocanta: the service (process " + std::to_string(pid) +
                       ") did not end within 20 seconds.");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ignored;
  fs::remove(recordOf(port), ignored);
  progress.message("Stopped the Vocanta service on " + where + " (process " + std::to_string(pid) +
                   ").");
  return 0;
}

}  // namespace vocanta::client
