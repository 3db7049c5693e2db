#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vocanta {

// Thrown by media work (fetch, downloader run, resolution) whose stop token was triggered.
class MediaCancelled : public std::runtime_error {
 public:
  MediaCancelled() : std::runtime_error("media work cancelled") {}
};

// A transport failure of a media request (connection, time-out, protocol). Not a
// LocalFailure: clients see the generic answer, import jobs their generic message.
class MediaTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A link that passed the acceptance rules: http or https, a dotted host name, the scheme's
// default port, no credentials.
struct MediaUrl {
  std::string absolute;  // the URL as the parser writes it back
  std::string scheme;    // lower case
  std::string host;      // as written (an IPv6 literal without brackets)
  int port = 80;         // the scheme's default: only default ports are accepted
  std::string path;      // percent-decoded, "/" when empty
};

// One podcast episode: its id is the SHA-256 of its media URL, so it stays the same every time
// the feed is read.
struct MediaEpisode {
  std::string id;  // 64 lower-case hexadecimal characters
  std::string title;
  std::string published;  // kept as the feed writes it, never parsed
  MediaUrl url;
};

// What a link is: "direct_media", "podcast", or a platform name.
struct MediaSource {
  std::string kind;
  std::string title;
  std::vector<MediaEpisode> episodes;  // only for "podcast"

  // {"kind", "title", "episodes": [{"id", "title", "published"}]}: episode URLs stay here.
  nlohmann::json json() const;
};

// Link checks and classification. Stateless; every table is a constant. The destination
// checks do blocking name and interface look-ups: call them off the core's strand.
namespace MediaLinks {

inline constexpr size_t kMaxLinkBytes = 2048;
inline constexpr int64_t kFeedLimit = 4194304;

// Accepts a link as typed by the user. Throws LocalFailure 422 "请输入公开的音视频链接或播客
// RSS。" when it is not an acceptable public http(s) link.
MediaUrl url(std::string_view text);

// Resolves the link's host and checks every address; returns the checked addresses as numeric
// text in the resolver's order, so that a connection can be pinned to exactly these.
// Throws LocalFailure 422 with the destination messages.
std::vector<std::string> destinationAddresses(const MediaUrl& link);
inline void validateDestination(const MediaUrl& link) { destinationAddresses(link); }

// Whether a numeric IPv4 or IPv6 address is a public internet address.
bool publicAddress(std::string_view address);

// Whether an address of 198.18.0.0/15 that a host name resolved to may be used because an up
// tunnel interface ("utun…" or "tun…") carries a fake-IP address other than it.
bool fakeIPTunnelAllows(std::string_view address);

// "youtube", "ted" or "loom" when the link's lower-cased host is one of that platform's hosts.
std::optional<std::string> platform(const MediaUrl& link);

// The media extension of a response: its final URL's path extension when it is a media
// extension, else the extension of its MIME type (without parameters), else none.
std::optional<std::string> extensionFor(const MediaUrl& finalUrl, std::string_view mimeType);

// `reference` (a redirect's Location, a feed's enclosure) resolved against the absolute URL
// `base`, as an absolute URL string; none when either does not parse. No acceptance rule is
// applied: callers check the result with `url`.
std::optional<std::string> resolveReference(const std::string& base, const std::string& reference);

// The lower-cased extension of the link's last path component ("" when it has none), and that
// component without its extension.
std::string pathExtension(const MediaUrl& link);
std::string lastComponentStem(const MediaUrl& link);

// The downloader program and its JavaScript runtime in the application folder's resources.
std::filesystem::path downloaderProgram(const std::filesystem::path& resources);
std::filesystem::path downloaderRuntime(const std::filesystem::path& resources);
// Whether the downloader program is there and executable.
bool available(const std::optional<std::filesystem::path>& resources);
// The "media_sources" list of the status document.
nlohmann::json mediaSources(const std::optional<std::filesystem::path>& resources);

// Classifies a link: a platform page, a media file (by name or by a HEAD probe) or a podcast
// feed (downloaded and parsed). Blocking; throws LocalFailure, MediaTransportError or
// MediaCancelled.
MediaSource resolve(std::string_view text, std::stop_token stop = {});

}  // namespace MediaLinks

}  // namespace vocanta
