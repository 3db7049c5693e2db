#pragma once

#include <chrono>
#include <stop_token>

namespace vocanta {

// Sleeps on the monotonic clock for `duration`, or until `stop` is triggered if that comes
// first. Returns false when it ended because of `stop`.
bool sleepUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop);

}  // namespace vocanta
