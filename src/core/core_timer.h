#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

namespace vocanta {

// A one-shot timer of the core: the idle release of a suspended model and the keepalive of an
// event stream. The service's timers run on the steady clock; tests hand the core timers on a
// clock they move themselves, so that waiting out fifteen minutes takes no time.
class CoreTimer {
 public:
  virtual ~CoreTimer() = default;
  // Calls `done` through the timer's executor once `delay` has passed (no error) or when the
  // wait is cancelled (asio::error::operation_aborted). Arming again cancels a pending wait.
  virtual void wait(std::chrono::steady_clock::duration delay,
                    std::function<void(std::error_code)> done) = 0;
  virtual void cancel() = 0;
};

// Makes a timer whose handlers run on `executor`.
using CoreTimers = std::function<std::shared_ptr<CoreTimer>(const asio::any_io_executor& executor)>;

// Timers on std::chrono::steady_clock.
CoreTimers steadyTimers();

}  // namespace vocanta
