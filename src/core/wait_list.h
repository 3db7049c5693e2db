#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

namespace vocanta {

// Work in flight on the core's strand, by key (a cache file being computed, a note whose chunk
// is being appended), and the requests that wait for it to end. On the strand only.
template <typename Key>
class WaitList {
 public:
  bool running(const Key& key) const { return waits_.count(key) > 0; }

  // Marks `key` as running while it lives; when it goes (the work done or failed), every
  // request waiting for the key is woken.
  class Running {
   public:
    Running(WaitList& list, Key key) : list_(list), key_(std::move(key)) { list_.waits_[key_]; }
    ~Running() {
      auto waiting = list_.waits_.extract(key_);
      if (waiting.empty()) return;
      for (auto& timer : waiting.mapped()) {
        try {
          timer->cancel();
        } catch (const std::exception&) {
          // Cancelling a timer fails only when the reactor itself is broken.
        }
      }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    WaitList& list_;
    Key key_;
  };

  // Returns once the work on `key` that runs now has ended (at once when none runs). Callers
  // look at their state again afterwards: other work may have started meanwhile.
  asio::awaitable<void> waitFor(Key key, asio::any_io_executor strand) {
    auto running = waits_.find(key);
    if (running == waits_.end()) co_return;
    auto timer =
        std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    running->second.push_back(timer);
    std::error_code cancelled;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }

 private:
  std::map<Key, std::vector<std::shared_ptr<asio::steady_timer>>> waits_;
};

}  // namespace vocanta
