/*
 * Carries out one key action per call: revoke, list or create, tested in that order, so a revoke
 * wins over a list. Keys and listings go to standard output, while remarks go through
 * ProgressLine. Fields absent from an answer fall back to defaults.
 */
#include "client/api_key_command.h"

#include <cstdio>
#include <ctime>

#include "client/transcribe.h"

namespace vocanta::client {
using nlohmann::json;

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string localTime(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &parts);
  return buffer;
}

}  // namespace

// Accepts the 8-4-4-4-12 form of a UUID, with hex digits of either case.
bool validApiKeyId(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters where char is signed: std::isxdigit is undefined for negative values other
    // than EOF.
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int apiKeyCommand(Session& session, ProgressLine& progress, const ApiKeyOptions& options) {
  if (options.revoke) {
    session.callJson("DELETE", "/v1/api-keys/" + *options.revoke);
    progress.message("Revoked API key " + *options.revoke + ".");
    return kExitDone;
  }
  if (options.list) {
    json items = session.callJson("GET", "/v1/api-keys").value("items", json::array());
    if (options.asJson) {
      print(items.dump(2) + "\n");
      return kExitDone;
    }
    std::string out;
    for (const auto& item : items) {
      out += item.value("id", "") + "  " + localTime(item.value("created_at", 0.0)) + "  " +
             item.value("name", "") + "\n";
    }
    print(out);
    return kExitDone;
  }
  json created = session.callJson("POST", "/v1/api-keys", json{{"name", options.name}}.dump());
  if (options.asJson) {
    print(created.dump(2) + "\n");
  } else {
    // The key is printed alone on its line, so a script can capture standard output as the key.
    print(created.value("key", "") + "\n");
    progress.message("Made API key " + created.value("id", "") +
                     ". It is shown only now; the service keeps only its hash.");
  }
  return kExitDone;
}

}  // namespace vocanta::client
