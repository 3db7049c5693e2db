#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/wait_list.h"

namespace vocanta {

// Playback tickets and the preview computations in flight. Touched only on the core's strand.
struct PlaybackState {
  using Clock = std::chrono::steady_clock;

  struct Ticket {
    std::string noteId;
    Clock::time_point expires;
  };
  // Ticket → (note id, expiry), keyed by `ticketKey(ticket)`: a lookup compares digests, so
  // its timing tells nothing about how much of a guessed ticket is right.
  std::map<std::string, Ticket> tickets;

  // Cache files being computed, each with the timers of the requests waiting for it: a second
  // request for the same part waits for the first instead of decoding the part a second time
  // (the decoded copy beside the part must never be written by two computations at once).
  WaitList<std::filesystem::path> computing;
};

}  // namespace vocanta
