#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "transcription/note.h"

namespace vocanta {

// The OpenAI-compatible requests' share of the core: the notes they queued behind a running
// job, in order, and the requests that follow a note until it ends. Touched only on the core's
// strand.
struct ApiState {
  std::deque<std::string> waiting;
  using Watcher = std::function<void(const LocalNote&)>;
  std::map<std::string, std::map<uint64_t, Watcher>> watchers;  // by note id, then watch id
  uint64_t nextWatch = 0;
};

}  // namespace vocanta
