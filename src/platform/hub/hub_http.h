#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/curl/curl_easy.h"
#include "platform/hub/hub_error.h"
#include "platform/hub/hub_paths.h"
#include "platform/hub/hub_settings.h"

namespace vocanta::hub {

// What the hub said about one answer, gathered over all redirect hops: the X-Linked-* headers
// come from the hub's own hop, the rest from the final answer.
struct ResponseHead {
  long status = 0;
  std::string finalUrl;
  std::optional<uint64_t> linkedSize;     // X-Linked-Size
  std::optional<std::string> linkedEtag;  // X-Linked-Etag, bare
  std::optional<uint64_t> contentLength;
  std::optional<std::string> etag;  // bare
  std::optional<ContentRange> contentRange;
  std::optional<std::string> nextPage;  // rel="next" of a Link header
  std::string errorText;                // the start of an error answer's body, printable
};

// Receives the body of a final 2xx answer. `begin` is called once before the first body byte
// (or at the end for an empty body). Either may throw to abort the transfer: the exception is
// carried across libcurl and rethrown by HubHttp::get.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  virtual void begin(const ResponseHead& head) = 0;
  virtual void write(std::string_view bytes) = 0;
};

// GET requests against the hub over one reused libcurl handle. Redirects are followed here,
// not by libcurl, so every hop is checked: only http and https, never from https down to
// http, at most kMaxRedirects hops. Each hop goes through the proxy that the settings give
// for its scheme. No credentials, cookies or .netrc entries are ever sent.
// Not thread-safe: one transfer at a time.
class HubHttp {
 public:
  static constexpr int kMaxRedirects = 10;

  // Triggering `stop` makes the running transfer throw Cancelled.
  HubHttp(HubSettings settings, std::stop_token stop);
  ~HubHttp();
  HubHttp(const HubHttp&) = delete;
  HubHttp& operator=(const HubHttp&) = delete;

  const HubSettings& settings() const { return settings_; }

  // Fetches `url` (a file: the download timeout applies), asking for the bytes from
  // `rangeFrom` on when it is above 0. A final 2xx body goes to `receiver`. Returns the head
  // of the final answer, whatever its status; an error status is the caller's to judge.
  // Throws Cancelled, HubError (at once when the settings are offline), or what the receiver
  // threw.
  ResponseHead get(const std::string& url, uint64_t rangeFrom, BodyReceiver& receiver);

  // Fetches a small document (at most `limit` bytes; the metadata timeout applies) and throws
  // HubError unless it answers 2xx.
  std::string getText(const std::string& url, ResponseHead* head = nullptr,
                      size_t limit = 32 << 20);

 private:
  struct Transfer;
  ResponseHead follow(const std::string& url, uint64_t rangeFrom, BodyReceiver& receiver,
                      std::chrono::seconds timeout);
  ResponseHead perform(const std::string& url, const UrlOrigin& origin, uint64_t rangeFrom,
                       BodyReceiver& receiver, std::chrono::seconds timeout);

  HubSettings settings_;
  std::stop_token stop_;
  std::unique_ptr<curl::Easy> curl_;
};

}  // namespace vocanta::hub
