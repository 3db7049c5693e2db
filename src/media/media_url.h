#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vocanta {

// A link that passed the acceptance rules: http or https, a dotted host name, the scheme's
// default port, no credentials.
struct MediaUrl {
  std::string absolute;  // the URL as the parser writes it back
  std::string scheme;    // lower case
  std::string host;      // as written (an IPv6 literal without brackets)
  int port = 80;         // the scheme's default: only default ports are accepted
  std::string path;      // percent-decoded, "/" when empty
};

// Link syntax: what a link may look like, and what its parts say. Pure; no look-ups.
namespace MediaLinks {

inline constexpr size_t kMaxLinkBytes = 2048;

// Accepts a link as typed by the user. Throws LocalFailure 422 "请输入公开的音视频链接或播客
// RSS。" when it is not an acceptable public http(s) link.
MediaUrl url(std::string_view text);

// `reference` (a redirect's Location, a feed's enclosure) resolved against the absolute URL
// `base`, as an absolute URL string; none when either does not parse. No acceptance rule is
// applied: callers check the result with `url`.
std::optional<std::string> resolveReference(const std::string& base, const std::string& reference);

// The lower-cased extension of the link's last path component ("" when it has none), and that
// component without its extension.
std::string pathExtension(const MediaUrl& link);
std::string lastComponentStem(const MediaUrl& link);

}  // namespace MediaLinks

}  // namespace vocanta
