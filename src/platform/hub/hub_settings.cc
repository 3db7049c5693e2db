/*
 * Builds the hub client's settings from environment variables. fromEnvironment starts from the
 * defaults and replaces the endpoint and timeouts only with usable values, so a malformed one is
 * passed over without an error. The helpers keep an unset variable apart from an empty one, which
 * matters for the proxy variables.
 */
#include "platform/hub/hub_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/hub/hub_paths.h"

namespace vocanta::hub {

namespace {

// Longer than anyone waits, and short enough for every timer libcurl keeps.
constexpr long long kLongestTimeout = 1'000'000'000;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> nonEmpty(const char* name) {
  auto value = variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool isTrue(const char* name) {
  auto value = variable(name);
  if (!value) return false;
  std::string upper = *value;
  // The unsigned char parameter matters: std::toupper is undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "1" || upper == "ON" || upper == "YES" || upper == "TRUE";
}

// The whole text must be a number. "10s", "0", "-5" and a value too large for long long leave
// `target` as it was, while 1500000000 is cut to kLongestTimeout.
void readSeconds(const char* name, std::chrono::seconds& target) {
  auto value = nonEmpty(name);
  if (!value) return;
  long long seconds = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (error != std::errc() || end != value->data() + value->size() || seconds <= 0) return;
  target = std::chrono::seconds(std::min(seconds, kLongestTimeout));
}

// "<scheme>_proxy": the lower-case variable wins (an empty one means none), then the upper.
std::optional<std::string> proxyVariable(const std::string& scheme) {
  std::string lowerName = scheme + "_proxy";
  if (auto lower = variable(lowerName.c_str())) {
    if (lower->empty()) return std::nullopt;
    return lower;
  }
  std::string upperName = lowerName;
  std::transform(upperName.begin(), upperName.end(), upperName.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // In a CGI program HTTP_PROXY may come from a request's "Proxy:" header.
  if (scheme == "http" && variable("REQUEST_METHOD")) return std::nullopt;
  return nonEmpty(upperName.c_str());
}

}  // namespace

HubSettings HubSettings::fromEnvironment() {
  HubSettings settings;
  if (auto value = nonEmpty("HF_ENDPOINT")) {
    std::string endpoint = *value;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    // A refused address keeps the default here, whereas HubHttp's constructor throws for one that
    // reaches it.
    if (urlOrigin(endpoint)) settings.endpoint = endpoint;
  }
  readSeconds("HF_HUB_DOWNLOAD_TIMEOUT", settings.downloadTimeout);
  readSeconds("HF_HUB_ETAG_TIMEOUT", settings.metadataTimeout);
  settings.offline = isTrue("HF_HUB_OFFLINE") || isTrue("TRANSFORMERS_OFFLINE");

  auto all = proxyVariable("all");
  settings.httpProxy = proxyVariable("http");
  if (!settings.httpProxy) settings.httpProxy = all;
  settings.httpsProxy = proxyVariable("https");
  if (!settings.httpsProxy) settings.httpsProxy = all;
  // Presence alone decides: an empty no_proxy still hides NO_PROXY.
  if (auto lower = variable("no_proxy")) {
    settings.noProxy = lower;
  } else {
    settings.noProxy = variable("NO_PROXY");
  }

  // The first non-empty variable wins, even if its path does not exist; HubHttp's constructor
  // tests that the file can be read.
  for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
    if (auto file = nonEmpty(name)) {
      settings.caFile = file;
      break;
    }
  }
  settings.caDirectory = nonEmpty("SSL_CERT_DIR");
  return settings;
}

}  // namespace vocanta::hub
