#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "media/media_errors.h"
#include "media/media_url.h"

namespace vocanta {

// Downloader processes that are running, so that they can be ended when the service quits, and
// the quit signal of every media wait. Thread-safe: one lock guards the table.
class MediaProcesses {
 public:
  static MediaProcesses& shared();

  // How long a process asked to terminate has before it is killed, here and on every failure
  // path that ends a downloader.
  static constexpr std::chrono::milliseconds kTerminationGrace = std::chrono::seconds(5);

  void add(pid_t process);
  void remove(pid_t process);
  // Fires the `quitting` token of every wait started so far, empties the table and asks every
  // process in it (and its process group) to terminate; a group whose process has not ended after
  // `grace` is killed. Returns once every group was killed or its process had ended. Called once
  // when the service is about to end.
  void stop(std::chrono::milliseconds grace = kTerminationGrace);
  // Fires when `stop` runs: resolutions, fetches and downloader runs end early. A token taken
  // after a stop belongs to the next one.
  std::stop_token quitting();

 private:
  Mutex lock_;
  std::map<pid_t, pid_t> active_ GUARDED_BY(lock_);  // process id → its process group
  std::stop_source quitting_ GUARDED_BY(lock_);
};

// Reads the downloader's log as it grows: the title and progress lines of its output protocol,
// with lines split across reads joined again. Throws LocalFailure 422 once more than
// 2,097,151 bytes have arrived.
class DownloaderLog {
 public:
  static constexpr int64_t kMaxBytes = 2097151;

  // Takes the next bytes of the log; returns the progress fractions of the lines they ended.
  std::vector<double> consume(std::string_view bytes);
  const std::string& title() const { return title_; }

 private:
  int64_t total_ = 0;
  std::string pending_;
  std::string title_;
};

namespace MediaLinks {

// The downloader's command line (without the program) for a platform link: output into
// `folder` as "source.<ext>", JavaScript through the runtime in `resources`. Throws
// LocalFailure 422 when the link is not on a supported platform.
std::vector<std::string> platformArguments(const MediaUrl& link,
                                           const std::filesystem::path& folder,
                                           const std::filesystem::path& resources);

struct PlatformLimits {
  std::chrono::milliseconds deadline = std::chrono::seconds(1800);
  std::chrono::milliseconds poll = std::chrono::milliseconds(250);
  std::chrono::milliseconds terminationGrace = MediaProcesses::kTerminationGrace;
};

struct PlatformDownload {
  std::filesystem::path file;  // "source.m4a" or "source.mp4" in the folder
  std::string title;           // as the downloader reported it; may be empty
};

// Runs the downloader for `link` in `folder` (which must exist), polling its log four times a
// second for title and progress (`progress` is called on this thread). Blocking; call it off
// the core's strand. The process runs with five environment variables only, in its own process
// group, registered in MediaProcesses while it runs; on any failure it is terminated and the log
// removed. Throws LocalFailure with the downloader messages, MediaCancelled, and launch or file
// errors.
PlatformDownload platformMedia(const MediaUrl& link, const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& resources,
                               const std::function<void(double)>& progress,
                               std::stop_token stop = {}, PlatformLimits limits = {});

}  // namespace MediaLinks

}  // namespace vocanta
