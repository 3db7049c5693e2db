#pragma once

// A CoreTimer over an Asio waitable timer of any clock. Only for the .cc files that make timers
// (the steady ones of the service, the tests' moved clock): it pulls in Asio's timer machinery.

#include <asio/basic_waitable_timer.hpp>

#include "core/core_timer.h"

namespace vocanta {

template <typename Timer>
class WaitableCoreTimer final : public CoreTimer {
 public:
  explicit WaitableCoreTimer(const asio::any_io_executor& executor) : timer_(executor) {}

  void wait(std::chrono::steady_clock::duration delay,
            std::function<void(std::error_code)> done) override {
    timer_.expires_after(std::chrono::duration_cast<typename Timer::duration>(delay));
    timer_.async_wait(std::move(done));
  }
  void cancel() override { timer_.cancel(); }

 private:
  Timer timer_;
};

}  // namespace vocanta
