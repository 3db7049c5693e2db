#pragma once

#include "core/local_core.h"

namespace vocanta::testing {

// The core's private state, for the few tests that set up or check what no request reaches: a
// taken processing slot, the run id of the chunk inside the recognizer, a recognizer that went
// away between a job's acceptance and its start, the preparation's generation. On the core's
// strand only (InProcessService::onCore).
class CorePeer {
 public:
  static ModelState& model(LocalCore& core) {
    core.assertOnStrand();
    return core.model_;
  }
  static TranscriptionState& transcription(LocalCore& core) {
    core.assertOnStrand();
    return core.transcription_;
  }
};

}  // namespace vocanta::testing
