// The installer's contact with the rest of the system: copies, processes, the running
// service's status, the desktop entry.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include "app/bundle.h"
#include "app/desktop_entry.h"
#include "app/installation.h"
#include "app/local_port.h"
#include "base/app_folder.h"
#include "base/product.h"
#include "platform/curl/curl_easy.h"
#include "platform/os/detached.h"
#include "platform/os/files.h"

// Carries out the installer's real work on the system: it copies bundles with cp, finds this
// user's instances through /proc, has idle ones end and starts a bundle detached. prepareHandoff
// looks up the instances, compares their signing team, asks the service for its status and then
// signals them; launchInstalled registers the desktop entry before it starts the target. Failures
// of the lower layers are mostly turned into AppInstallationError cases. Nothing is cached between
// calls: the instances are read from /proc again whenever they are needed.
extern char** environ;

namespace vocanta {

namespace fs = std::filesystem;
using Case = AppInstallationError::Case;

namespace {

// One deadline for the signalled instances together, not one for each.
constexpr auto kTerminationWait = std::chrono::seconds(10);
constexpr auto kProbeInterval = std::chrono::milliseconds(100);
constexpr size_t kMaxStatusBytes = 1 << 20;

// The pointers lead into `arguments`, which must outlive the result unchanged. The closing null
// marks the end for posix_spawn.
std::vector<char*> argumentVector(std::vector<std::string>& arguments) {
  std::vector<char*> out;
  for (auto& a : arguments) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Whether the process still runs; one that has ended but is not yet reaped has ended.
bool alive(int pid) {
  // Signal 0 only tests the pid. An error other than ESRCH, such as EPERM, still means that the
  // process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold ')' or spaces, so the last ')' ends
  // it. In "12 (a) b) S 1" the state is the S two characters further on.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Taking fewer bytes than offered makes curl abort, so a body over 1,048,576 bytes ends as
  // `running` in requestStatus.
  if (body->size() + size * count > kMaxStatusBytes) return 0;
  body->append(data, size * count);
  return size * count;
}

// GET /v1/status of the service on this machine's port, as a page of `origin` asks for it.
// Throws `running` when it does not answer in time or answers with an error.
std::string requestStatus(const std::string& origin) {
  std::unique_ptr<curl::Easy> curl;
  try {
    curl = std::make_unique<curl::Easy>();
    curl->aimAtService(localPort(), "/v1/status", origin);
  } catch (const std::bad_alloc&) {
    // Without memory for the request the service's state stays unknown, which counts like no
    // answer.
    throw AppInstallationError(Case::running);
  }
  std::string body;
  CURL* c = curl->get();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 3L);
  // A response of 400 or above fails the transfer, so an error page does not reach checkIdle as a
  // status.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl->perform() != CURLE_OK) throw AppInstallationError(Case::running);
  return body;
}

}  // namespace

std::string AppInstallation::command(const Path& program,
                                     const std::vector<std::string>& arguments) {
  int output[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies that dup2 makes on 1 and 2 do
  // not carry the flag.
  if (::pipe2(output, O_CLOEXEC) != 0) throw os::systemError(errno, "pipe");
  os::UniqueFd readEnd(output[0]), writeEnd(output[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argumentVector(all);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw os::systemError(error, "cannot start " + program.string());
  // While the parent holds a write end, read would not see the end of the output after the child
  // is gone.
  writeEnd.close();

  std::string out;
  char buffer[4096];
  // The output is drained before waitpid: a child that fills the pipe would otherwise block on its
  // write and not exit.
  while (true) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as failed, like one with a non-zero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw AppInstallationError(Case::launch);
  return out;
}

void AppInstallation::copyBundle(const Path& source, const Path& destination) {
  try {
    // -a keeps modes and links, which the signature covers; "--" ends the options, so a path with
    // a leading dash stays a path.
    command("/bin/cp", {"-a", "--", source.string(), destination.string()});
  } catch (const std::exception&) {
    throw AppInstallationError(Case::copy);
  }
}

namespace {

// The manifest of a copy about to be started; any failure is `launch`.
AppInstallation::Manifest launchManifest(const fs::path& bundle) {
  try {
    return AppInstallation::manifest(bundle);
  } catch (const std::exception&) {
    throw AppInstallationError(Case::launch);
  }
}

// Takes the manifest already read, so that launchInstalled need not read Info.plist twice.
void startExecutable(const fs::path& bundle, const AppInstallation::Manifest& manifest,
                     const std::vector<std::string>& arguments) {
  std::vector<std::string> all{app_folder::program(bundle, manifest.executable).string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  try {
    os::startDetached(all);
  } catch (const std::exception&) {
    throw AppInstallationError(Case::launch);
  }
}

}  // namespace

void AppInstallation::startBundle(const Path& bundle, const std::vector<std::string>& arguments) {
  startExecutable(bundle, launchManifest(bundle), arguments);
}

std::vector<AppInstallation::RunningInstance> AppInstallation::runningInstances() {
  std::vector<RunningInstance> out;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  std::error_code ec;
  // Processes may end while the loop looks at them; an entry whose owner or executable cannot be
  // read is skipped.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    struct stat info;
    if (pid == self || ::stat(it->path().c_str(), &info) != 0 || info.st_uid != user) continue;
    std::error_code linkError;
    std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
    if (linkError) continue;
    // Linux adds this to the link once the executable has been unlinked. Without the cut, the path
    // would not match the name in the bundle.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
      exe.resize(exe.size() - kDeleted.size());
    }
    std::optional<fs::path> bundle = app_folder::folderOf(exe);
    if (!bundle) continue;
    AppBundle found = AppBundle::forExecutable(exe);
    if (found.string("CFBundleIdentifier") != product::kBundleIdentifier || !alive(pid)) continue;
    // Only the service itself is an instance; the command-line client beside it is not.
    if (fs::path(exe).filename() !=
        found.string("CFBundleExecutable").value_or(app_folder::kServiceExecutable)) {
      continue;
    }
    out.push_back({pid, *bundle});
  }
  return out;
}

void AppInstallation::prepareHandoff(const Path& target, const Team& team, bool afterInstall) {
  std::vector<RunningInstance> others = runningInstances();
  // When the target already runs there is nothing to hand over. After an install, an instance of
  // the target is stopped like the others.
  if (!afterInstall) {
    for (const auto& other : others) {
      if (sameLocation(other.bundle, target)) return;
    }
  }
  if (others.empty()) return;

  std::vector<std::string> origins;
  for (const auto& other : others) {
    std::error_code ec;
    // A folder that is gone cannot be verified, so its process is not signalled.
    if (!fs::exists(other.bundle, ec)) throw AppInstallationError(Case::conflict);
    // Two ad hoc copies match, as both have no team. A bundle that does not verify makes
    // signingTeam throw instead.
    if (signingTeam(other.bundle) != team) throw AppInstallationError(Case::conflict);
    Manifest found = manifest(other.bundle);
    origins.insert(origins.end(), found.origins.begin(), found.origins.end());
  }
  // The status request is made in the name of an origin, so without one the idle check is
  // impossible.
  if (origins.empty()) throw AppInstallationError(Case::running);
  checkIdle(requestStatus(origins.front()));

  // Signals start only after the checks have passed for the whole list, so a conflict or a busy
  // service leaves the instances running.
  for (const auto& other : others) {
    if (::kill(other.pid, SIGTERM) != 0) throw AppInstallationError(Case::running);
  }
  const auto deadline = std::chrono::steady_clock::now() + kTerminationWait;
  while (true) {
    bool any = false;
    for (const auto& other : others) any = any || alive(other.pid);
    if (!any) return;
    if (std::chrono::steady_clock::now() >= deadline) throw AppInstallationError(Case::running);
    std::this_thread::sleep_for(kProbeInterval);
  }
}

void AppInstallation::launchInstalled(const Path& target, bool didInstall) {
  const Manifest found = launchManifest(target);
  // Registered even when the target already runs, under the product name in the target's own
  // language.
  if (!registerDesktopEntry(target, shellTexts(found.language).productName)) {
    throw AppInstallationError(Case::launch);
  }
  // An instance already running from the target is enough, so no second one is started.
  for (const auto& other : runningInstances()) {
    if (sameLocation(other.bundle, target)) return;
  }
  std::vector<std::string> arguments{"--quenlo-installed-path=" + target.string()};
  if (didInstall) arguments.push_back("--quenlo-install-complete");
  startExecutable(target, found, arguments);
}

}  // namespace vocanta
