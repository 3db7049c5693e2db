#pragma once

#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vocanta {

// Blocking network work (name look-ups, feed reads, downloads, the downloader process) on
// threads of its own, one per wait, so that a slow or dripping host never holds a worker of the
// compute pool. Each wait gets a stop token that fires when the caller's own token fires, when
// the service quits (MediaProcesses::stop) or when `stopAndJoin` runs. Thread-safe.
class NetworkWaits {
 public:
  NetworkWaits() = default;
  NetworkWaits(const NetworkWaits&) = delete;
  NetworkWaits& operator=(const NetworkWaits&) = delete;
  ~NetworkWaits() { stopAndJoin(); }

  // Runs `work(stop)` (it must not throw) on a new thread with the combined stop token. Throws
  // std::system_error when no thread can be started.
  template <typename Work>
  void start(Work work, std::stop_token cancel) EXCLUDES(mutex_);

  // Stops every wait and waits for their threads; later starts run with a stopped token.
  void stopAndJoin() EXCLUDES(mutex_);

 private:
  // Both fields are touched only with the owner's `mutex_` held (the analysis cannot name a
  // member of the owner here; `finished` and `joinFinished` hold it).
  struct Running {
    std::thread thread;
    bool finished = false;
  };
  // One stop source fed by the caller's token, the service's and the quit signal.
  class Combined {
   public:
    Combined(std::stop_token cancel, std::stop_token stopping);
    std::stop_token token() const { return source_.get_token(); }

   private:
    struct Forward {
      std::stop_source* source;
      void operator()() const { source->request_stop(); }
    };
    std::stop_source source_;
    std::optional<std::stop_callback<Forward>> byCaller_, byService_, byQuit_;
  };
  void joinFinished() EXCLUDES(mutex_);
  void finished(Running& running) EXCLUDES(mutex_);

  Mutex mutex_;
  std::stop_source stopping_ GUARDED_BY(mutex_);
  std::list<std::shared_ptr<Running>> running_ GUARDED_BY(mutex_);
};

template <typename Work>
void NetworkWaits::start(Work work, std::stop_token cancel) {
  joinFinished();
  auto running = std::make_shared<Running>();
  MutexLock guard(mutex_);
  running->thread = std::thread([this, running, work = std::move(work), cancel = std::move(cancel),
                                 stopping = stopping_.get_token()]() mutable {
    {
      Combined combined(std::move(cancel), std::move(stopping));
      work(combined.token());
    }
    finished(*running);
  });
  running_.push_back(std::move(running));
}

}  // namespace vocanta
