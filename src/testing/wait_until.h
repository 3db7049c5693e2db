#pragma once

#include <chrono>
#include <thread>

namespace vocanta::testing {

// Polls `predicate` every few milliseconds until it holds or `deadline` has passed; returns
// whether it held. Every wait of a test for something another thread does goes through here,
// so that a fault shows as a failed expectation instead of a test hanging until its time-out.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vocanta::testing
