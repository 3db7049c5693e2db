#pragma once

#include <string>

#include "client/progress.h"
#include "client/session.h"

namespace vocanta::client {

// The model the service would use now: `requested` when given, else the service's choice.
// Throws ClientFailure when neither exists (no model was ever chosen).
std::string wantedModel(Session& session, const std::string& requested);

// Makes the service's recognizer ready with `model` ("turbo" or "large-v3"), as switching the
// local mode on in the page does: prepares it (the service downloads it when it has no copy,
// shown with its progress) and waits until it is loaded. A model change while the service is
// busy waits its turn. Throws ClientFailure or Refusal.
void makeModelReady(Session& session, ProgressLine& progress, const std::string& model);

}  // namespace vocanta::client
