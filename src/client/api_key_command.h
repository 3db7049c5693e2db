#pragma once

#include <optional>
#include <string>

#include "client/session.h"

// `vocanta api-key`: makes an API key for the OpenAI-compatible endpoint (printed once, on
// standard output), lists the keys, or revokes one.
namespace vocanta::client {

struct ApiKeyOptions {
  std::string name;                   // for a new key
  bool list = false;                  // --list
  std::optional<std::string> revoke;  // --revoke ID
  bool asJson = false;
};

// Whether `id` has the form of a key id (what --list shows).
bool validApiKeyId(const std::string& id);

int apiKeyCommand(Session& session, ProgressLine& progress, const ApiKeyOptions& options);

}  // namespace vocanta::client
