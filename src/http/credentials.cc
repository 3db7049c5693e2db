#include "http/credentials.h"

#include <nlohmann/json.hpp>

#include "base/api_failure.h"
#include "base/data_root_files.h"
#include "base/local_failure.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/os/files.h"

namespace vocanta {

namespace {

constexpr size_t kAuthorizationLength = 79;  // "Bearer " + 72 token characters

}  // namespace

Credentials::Credentials(std::set<std::string> origins, std::filesystem::path file, uint16_t port)
    : origins_(std::move(origins)),
      file_(std::move(file)),
      hostIPv4_("127.0.0.1:" + std::to_string(port)),
      hostName_("localhost:" + std::to_string(port)),
      apiKeys_(file_.parent_path() / data_root::kApiKeys) {
  auto text = os::readSmallFile(file_);
  if (!text) return;
  try {
    nlohmann::json stored = nlohmann::json::parse(*text);
    if (!stored.is_object()) return;
    std::map<std::string, Approved> hashes;
    for (const auto& [origin, list] : stored.items()) {
      if (!list.is_array()) return;
      Approved& out = hashes[origin];
      for (const auto& hash : list) {
        if (!hash.is_string()) return;
        if (out.lookup.insert(hash.get<std::string>()).second) {
          out.ordered.push_back(hash.get<std::string>());
        }
      }
    }
    tokenHashes_ = std::move(hashes);
  } catch (const std::exception&) {
    // A damaged file approves nothing; browsers pair again.
  }
}

std::string Credentials::tokenHash(const std::string& token) {
  crypto::Digest digest = crypto::sha256(token);
  return crypto::base64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string Credentials::validate(http::Access access,
                                  const std::map<std::string, std::string>& headers) const {
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  };
  std::string host = get("host").value_or("");
  if (host != hostIPv4_ && host != hostName_) throw LocalFailure(403, "Invalid local host");
  if (access == http::Access::apiKey) {
    // Even an allowed website's page is refused here: these paths are for local programs.
    if (headers.count("origin")) {
      throw ApiFailure(403, "Requests from web pages are not accepted on this path", std::nullopt,
                       "origin_not_allowed");
    }
    if (!apiKeys_.accepts(get("authorization"))) {
      throw ApiFailure(401,
                       "Incorrect or missing API key; make one with `vocanta api-key` and send "
                       "it as \"Authorization: Bearer KEY\"",
                       std::nullopt, "invalid_api_key");
    }
    return std::string();
  }
  std::string origin = get("origin").value_or("");
  if (!origins_.count(origin)) throw LocalFailure(403, "This website is not allowed to connect");
  if (access == http::Access::open) return origin;
  if (get("x-quenlo-local") != std::optional<std::string>("1")) {
    throw LocalFailure(403, "Missing local client header");
  }
  if (access == http::Access::localClient) return origin;
  if (approvedToken(origin, get("authorization"))) return origin;
  throw LocalFailure(401, "Connect this browser to the local service again");
}

std::optional<std::string> Credentials::approvedToken(
    const std::string& origin, const std::optional<std::string>& authorization) const {
  if (!authorization || authorization->size() != kAuthorizationLength ||
      authorization->rfind("Bearer ", 0) != 0) {
    return std::nullopt;
  }
  std::string token = authorization->substr(7);
  std::string hash = tokenHash(token);
  MutexLock lock(mutex_);
  auto it = tokenHashes_.find(origin);
  // The key looked up is the SHA-256 of what the client sent, not the token itself: how long
  // the lookup takes tells a client nothing about the stored hashes it could steer.
  if (it == tokenHashes_.end() || !it->second.lookup.count(hash)) return std::nullopt;
  return token;
}

std::string Credentials::issueApprovedToken(const std::string& origin) {
  MutexLock lock(mutex_);
  if (!origins_.count(origin)) throw LocalFailure(403, "This website is not allowed to connect");
  std::string token = crypto::randomUUID() + crypto::randomUUID();
  std::string hash = tokenHash(token);
  // The file is written from the lists before anything in memory changes, so a failed write
  // leaves the approvals as they were.
  std::vector<std::string> list;
  if (auto it = tokenHashes_.find(origin); it != tokenHashes_.end()) list = it->second.ordered;
  list.push_back(hash);
  size_t dropped = list.size() > kMaxHashesPerOrigin ? list.size() - kMaxHashesPerOrigin : 0;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(dropped));
  nlohmann::json encoded = nlohmann::json::object();
  for (const auto& [o, approved] : tokenHashes_) {
    if (o != origin) encoded[o] = approved.ordered;
  }
  encoded[origin] = list;
  os::writeFileAtomically(file_, encoded.dump(), 0600);
  Approved& approved = tokenHashes_[origin];
  approved.lookup = std::unordered_set<std::string>(list.begin(), list.end());
  approved.ordered = std::move(list);
  return token;
}

}  // namespace vocanta
