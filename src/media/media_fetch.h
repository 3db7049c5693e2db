#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "media/media_links.h"

namespace vocanta {

// The one HTTP client of the media import: one HEAD or GET to a public media source, the body
// kept in memory or streamed into a file. Redirects are followed here, never by libcurl: every
// hop's host is resolved and checked (MediaLinks::destinationAddresses) and the connection of
// that hop may go only to the addresses just checked, so a second name answer cannot lead it
// elsewhere. No cookies, no credentials, no proxy, one "User-Agent" header.
class MediaFetch {
 public:
  static constexpr int kMaxRedirects = 6;

  struct Request {
    bool head = false;
    int64_t maximum = 0;  // body limit, also compared with the announced length (GET)
    std::optional<std::filesystem::path> file;  // created 0600, replacing what was there
    // Fractions 0 to 0.99, at most four a second; called on the fetching thread.
    std::function<void(double)> progress;
  };

  // The accepted 2xx answer of the last hop.
  struct Response {
    long status = 0;
    MediaUrl url;          // final URL, after redirects
    std::string mimeType;  // Content-Type without parameters, lower case; "" when none
    int64_t expected = 0;  // announced length, 0 when unknown
  };

  struct Result {
    Response response;
    std::string data;  // the body when kept in memory
    std::optional<std::filesystem::path> file;
  };

  // Blocking; call it off the core's strand. Throws LocalFailure (limits, refused answers,
  // redirects, destinations), MediaTransportError, MediaCancelled (`stop` triggered; the
  // transfer ends within a tenth of a second) and file errors. A partial file is closed and
  // left to the caller.
  static Result get(const MediaUrl& url, const Request& request, std::stop_token stop = {});
};

}  // namespace vocanta
