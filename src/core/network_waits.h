#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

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
  void start(Work work, std::stop_token cancel);

  // Stops every wait and waits for their threads; later starts run with a stopped token.
  void stopAndJoin();

 private:
  struct Running {
    std::thread thread;
    bool finished = false;  // guarded by mutex_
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
  void joinFinished();
  void finished(Running& running);

  std::mutex mutex_;
  std::stop_source stopping_;
  std::list<std::shared_ptr<Running>> running_;  // guarded by mutex_
};

template <typename Work>
void NetworkWaits::start(Work work, std::stop_token cancel) {
  joinFinished();
  auto running = std::make_shared<Running>();
  std::lock_guard guard(mutex_);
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
