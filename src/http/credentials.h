#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "http/api_keys.h"
#include "http/routes.h"

namespace vocanta {

// Who may talk to the service: the allowed website origins (fixed at start), the hashes of the
// browser tokens approved per origin, and the file that keeps them ("approved-connections.json").
// Tokens themselves are never stored. Thread-safe: `validate` runs on the connections' strand,
// pairing on the core's.
class Credentials {
 public:
  // Loads the approved hashes; a missing, unreadable or malformed file gives none.
  Credentials(std::set<std::string> origins, std::filesystem::path file, uint16_t port);

  // Checks host and origin of one request head, and the local client header and the token as
  // far as its route's `access` asks. Returns the accepted origin; throws LocalFailure 403 or
  // 401. A route for local programs (Access::apiKey) takes no origin at all (a web page always
  // sends one) and an API key; it returns an empty origin.
  std::string validate(http::Access access,
                       const std::map<std::string, std::string>& headers) const;

  // The token carried by `authorization` when its hash is approved for `origin`.
  std::optional<std::string> approvedToken(const std::string& origin,
                                           const std::optional<std::string>& authorization) const;

  // Approves a new token for an allowed origin and stores its hash atomically (0600).
  // Throws LocalFailure(403) for an origin that is not allowed, and file errors. An origin
  // keeps at most kMaxHashesPerOrigin hashes: past that the oldest is dropped, and the browser
  // that held it pairs again.
  std::string issueApprovedToken(const std::string& origin);

  static constexpr size_t kMaxHashesPerOrigin = 1000;

  bool isAllowedOrigin(const std::string& origin) const { return origins_.count(origin) > 0; }
  const std::set<std::string>& origins() const { return origins_; }

  // The SHA-256 of the token's bytes in padded standard Base64.
  static std::string tokenHash(const std::string& token);

  // The API keys, kept beside the approved connections.
  ApiKeys& apiKeys() { return apiKeys_; }

 private:
  const std::set<std::string> origins_;
  const std::filesystem::path file_;
  const std::string hostIPv4_;
  const std::string hostName_;
  mutable Mutex mutex_;
  // Per origin, the approved hashes oldest first (the file's form) and the same hashes as a set,
  // so a request costs one lookup however many browsers have paired.
  struct Approved {
    std::vector<std::string> ordered;
    std::unordered_set<std::string> lookup;
  };
  std::map<std::string, Approved> tokenHashes_ GUARDED_BY(mutex_);
  ApiKeys apiKeys_;
};

}  // namespace vocanta
