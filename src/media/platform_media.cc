#include "media/platform_media.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/data_root_files.h"
#include "base/limits.h"
#include "base/local_failure.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "media/downloader_files.h"
#include "media/link_kinds.h"
#include "platform/os/files.h"
#include "transcription/characters.h"

namespace vocanta {

namespace {

constexpr const char* kMissing = "请更新 Mac 本地组件，以使用媒体链接。";
constexpr const char* kUnsupportedPlatform = "不支持这个视频平台，请使用音视频直链或文件。";
constexpr const char* kTooMuchOutput = "媒体来源返回的信息过多，请改用文件。";
constexpr const char* kTimedOut = "媒体准备超时，请稍后重试。";
constexpr const char* kTooLarge = "媒体文件超过 1 GB 上限。";
constexpr const char* kDownloadFailed =
    "暂时无法读取这个公开影片。来源可能需要登录、已失效或限制访问，请改用音视频文件。";
constexpr const char* kNoTrack = "此来源没有可在 Mac 播放的音轨，请改用音视频文件。";
constexpr size_t kReadBytes = 1048576;

using Clock = std::chrono::steady_clock;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A whole decimal number (digits only).
std::optional<double> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (errno != 0 || !end || *end != '\0' || !(value == value)) return std::nullopt;
  return value;
}

std::vector<std::string_view> pieces(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(separator, start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether the child has exited, without reaping it (its id stays reserved until reaped).
bool exited(pid_t process) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid != 0;
}

int reap(pid_t process) {
  int status = 0;
  while (::waitpid(process, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Asks the process group to end; after the grace period it is killed. Waits for the exit.
void terminate(pid_t process, std::chrono::milliseconds grace) {
  if (!exited(process)) {
    ::kill(-process, SIGTERM);
    const Clock::time_point give = Clock::now() + grace;
    while (!exited(process) && Clock::now() < give) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited(process)) ::kill(-process, SIGKILL);
  }
  MediaProcesses::shared().remove(process);
  reap(process);
}

// Sum of the sizes of the folder's entries other than the log.
int64_t folderBytes(const std::filesystem::path& folder) {
  int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() == data_root::kDownloaderLog) continue;
    struct stat facts {};
    if (::lstat(entry.path().c_str(), &facts) == 0) total += facts.st_size;
  }
  return total;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

pid_t launch(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::filesystem::path& folder, int log) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions.actions, log, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions.actions, folder.c_str());
  SpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  // Its own process group, so that termination reaches whatever it starts.
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string folderText = folder.string();
  std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + folderText,
                                       "TMPDIR=" + folderText, "LANG=en_US.UTF-8",
                                       "PYTHONNOUSERSITE=1"};
  std::vector<char*> argv;
  std::string programText = program.string();
  argv.push_back(programText.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t process = -1;
  int error = ::posix_spawn(&process, programText.c_str(), &actions.actions, &attributes.attributes,
                            argv.data(), envp.data());
  if (error != 0) throw os::systemError(error, "start " + programText);
  return process;
}

}  // namespace

MediaProcesses& MediaProcesses::shared() {
  static MediaProcesses* instance = new MediaProcesses();
  return *instance;
}

void MediaProcesses::add(pid_t process) {
  MutexLock guard(lock_);
  active_[process] = process;
}

void MediaProcesses::remove(pid_t process) {
  MutexLock guard(lock_);
  active_.erase(process);
}

std::stop_token MediaProcesses::quitting() {
  MutexLock guard(lock_);
  return quitting_.get_token();
}

void MediaProcesses::stop(std::chrono::milliseconds grace) {
  std::map<pid_t, pid_t> taken;
  std::stop_source fired;
  {
    MutexLock guard(lock_);
    taken.swap(active_);
    std::swap(fired, quitting_);
  }
  fired.request_stop();
  // Registered processes are not reaped yet, so their ids still name them (and their groups).
  for (const auto& [process, group] : taken) ::kill(-group, SIGTERM);
  const Clock::time_point give = Clock::now() + grace;
  auto allExited = [&] {
    for (const auto& [process, group] : taken) {
      if (!exited(process)) return false;
    }
    return true;
  };
  while (!allExited() && Clock::now() < give) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever ignored the request, the process or a child it started in its group, ends now.
  for (const auto& [process, group] : taken) ::kill(-group, SIGKILL);
}

std::vector<double> DownloaderLog::consume(std::string_view bytes) {
  total_ += static_cast<int64_t>(bytes.size());
  if (total_ > kMaxBytes) throw LocalFailure(422, kTooMuchOutput);
  pending_ += text::repairedUtf8(bytes);
  std::vector<double> reports;
  size_t newline;
  while ((newline = pending_.find('\n')) != std::string::npos) {
    const std::string line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    if (startsWith(line, "QUENLO_TITLE:")) {
      title_ = trimmedText(std::string_view(line).substr(13));
    } else if (startsWith(line, "QUENLO:")) {
      std::vector<std::string_view> parts = pieces(line, ':');
      if (parts.size() != 3) continue;
      std::optional<double> done = decimal(parts[1]);
      std::optional<double> total = decimal(parts[2]);
      if (!done || !total || *total <= 0) continue;
      reports.push_back(std::min(*done / *total, 0.99));
    }
  }
  return reports;
}

namespace MediaLinks {

std::vector<std::string> platformArguments(const MediaUrl& link,
                                           const std::filesystem::path& folder,
                                           const std::filesystem::path& resources) {
  if (!platform(link)) throw LocalFailure(422, kUnsupportedPlatform);
  const std::filesystem::path output = std::filesystem::absolute(folder) / "source.%(ext)s";
  return {
      "--ignore-config",
      "--no-plugin-dirs",
      "--no-cache-dir",
      "--no-playlist",
      "--no-warnings",
      "--no-colors",
      "--no-update",
      "--socket-timeout",
      "20",
      "--retries",
      "2",
      "--fragment-retries",
      "2",
      "--max-filesize",
      std::to_string(limits::kMaxRecordingBytes),
      "--match-filters",
      "!is_live & duration <= " +
          std::to_string(static_cast<int64_t>(limits::kMaxRecordingSeconds)),
      "--no-js-runtimes",
      "--js-runtimes",
      "quickjs:" + std::filesystem::absolute(downloaderRuntime(resources)).string(),
      "--format",
      "bestaudio[ext=m4a][protocol=https]/bestaudio[ext=m4a][protocol=http]/"
      "best[ext=mp4][protocol=https]/best[ext=mp4][protocol=http]",
      "--progress",
      "--newline",
      "--progress-delta",
      "1",
      "--progress-template",
      "download:QUENLO:%(progress.downloaded_bytes)s:%(progress.total_bytes,progress.total_bytes_"
      "estimate)s",
      "--print",
      "after_move:QUENLO_FILE:%(filepath)s",
      "--print",
      "before_dl:QUENLO_TITLE:%(title)s",
      "--no-simulate",
      "--output",
      output.string(),
      "--",
      link.absolute,
  };
}

PlatformDownload platformMedia(const MediaUrl& link, const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& resources,
                               const std::function<void(double)>& progress, std::stop_token stop,
                               PlatformLimits limits) {
  if (!available(resources)) throw LocalFailure(412, kMissing);
  const std::vector<std::string> arguments = platformArguments(link, folder, *resources);
  const std::filesystem::path logPath = folder / data_root::kDownloaderLog;
  ::unlink(logPath.c_str());
  os::UniqueFd writer(
      ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (writer.get() < 0) throw os::systemError(errno, "create " + logPath.string());
  os::UniqueFd reader(::open(logPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (reader.get() < 0) {
    int error = errno;
    ::unlink(logPath.c_str());
    throw os::systemError(error, "open " + logPath.string());
  }
  struct RemoveLog {
    const std::filesystem::path& path;
    ~RemoveLog() { ::unlink(path.c_str()); }
  } removeLog{logPath};

  if (stop.stop_requested()) throw MediaCancelled();
  const pid_t process = launch(downloaderProgram(*resources), arguments, folder, writer.get());
  MediaProcesses::shared().add(process);
  DownloaderLog log;
  std::string buffer(kReadBytes, '\0');
  auto consume = [&] {
    ssize_t n;
    while ((n = ::read(reader.get(), buffer.data(), buffer.size())) < 0 && errno == EINTR) {
    }
    if (n < 0) throw os::systemError(errno, "read " + logPath.string());
    if (n == 0) return;
    for (double fraction : log.consume(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      if (progress) progress(fraction);
    }
  };

  bool reaped = false;
  try {
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    while (!exited(process)) {
      if (stop.stop_requested()) throw MediaCancelled();
      consume();
      if (Clock::now() >= deadline) throw LocalFailure(422, kTimedOut);
      if (folderBytes(folder) > limits::kMaxRecordingBytes) throw LocalFailure(413, kTooLarge);
      sleepUnlessStopped(limits.poll, stop);
    }
    consume();
    MediaProcesses::shared().remove(process);
    const int status = reap(process);
    reaped = true;
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw LocalFailure(422, kDownloadFailed);
    }
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::filesystem::path& path = entry.path();
      const std::string extension = path.extension().string();
      if ((extension == ".m4a" || extension == ".mp4") && path.stem() == "source") {
        found.push_back(path);
      }
    }
    if (found.size() != 1) throw LocalFailure(422, kNoTrack);
    struct stat facts {};
    if (::stat(found[0].c_str(), &facts) != 0 || facts.st_size > limits::kMaxRecordingBytes) {
      throw LocalFailure(413, kTooLarge);
    }
    return PlatformDownload{found[0], log.title()};
  } catch (...) {
    if (!reaped) terminate(process, limits.terminationGrace);
    throw;
  }
}

}  // namespace MediaLinks

}  // namespace vocanta
