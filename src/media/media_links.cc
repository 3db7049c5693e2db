#include "media/media_links.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "base/local_failure.h"
#include "base/media_types.h"
#include "base/text.h"
#include "media/media_fetch.h"
#include "media/podcast_feed.h"

namespace vocanta {

namespace {

using text::asciiLower;

constexpr const char* kNotPublicLink = "请输入公开的音视频链接或播客 RSS。";
constexpr const char* kLookupFailed = "无法连接这个媒体来源，请检查链接。";
constexpr const char* kAddressUnreadable = "无法解析媒体地址。";
constexpr const char* kPrivateAddress = "请使用公开的媒体来源，本地网络地址不作为媒体链接。";
constexpr const char* kNotMedia = "这不是可读取的音视频或播客 RSS 链接。";
constexpr const char* kDownloaderFile = "yt-dlp_linux";
constexpr const char* kRuntimeFile = "qjs";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// One part of a parsed URL, or none when the URL does not have it.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  CurlText value;
  if (curl_url_get(handle, which, &value.text, flags) != CURLUE_OK || !value.text) {
    return std::nullopt;
  }
  return std::string(value.text);
}

[[noreturn]] void refuseLink() { throw LocalFailure(422, kNotPublicLink); }

const std::map<std::string, std::set<std::string>>& platforms() {
  static const std::map<std::string, std::set<std::string>> table{
      {"youtube", {"youtube.com", "www.youtube.com", "m.youtube.com", "youtu.be"}},
      {"ted", {"ted.com", "www.ted.com"}},
      {"loom", {"loom.com", "www.loom.com"}},
  };
  return table;
}

// Every `.`-separated label is a non-empty run of decimal digits.
bool numericIPv4Literal(std::string_view host) {
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      if (c < '0' || c > '9') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool fakeIPRange(std::string_view address) {
  return startsWith(address, "198.18.") || startsWith(address, "198.19.");
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

nlohmann::json MediaSource::json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const MediaEpisode& episode : episodes) {
    list.push_back(
        {{"id", episode.id}, {"title", episode.title}, {"published", episode.published}});
  }
  return {{"kind", kind}, {"title", title}, {"episodes", std::move(list)}};
}

namespace MediaLinks {

MediaUrl url(std::string_view text) {
  if (text.size() > kMaxLinkBytes) refuseLink();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) throw std::bad_alloc();
  // Only the URL as written: no guessed scheme, no spaces, no encoding done for the caller.
  std::string copy(text);
  if (copy.find('\0') != std::string::npos || copy.find('\\') != std::string::npos) refuseLink();
  // The authority follows the scheme as "//" and a host: the parser would skip further
  // slashes and take part of the path for the host.
  if (size_t colon = copy.find(':'); colon == std::string::npos ||
                                     copy.compare(colon + 1, 2, "//") != 0 ||
                                     copy.size() <= colon + 3 || copy[colon + 3] == '/') {
    refuseLink();
  }
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    refuseLink();
  }
  MediaUrl result;
  result.scheme = asciiLower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  if (result.scheme != "http" && result.scheme != "https") refuseLink();
  std::optional<std::string> host = part(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) refuseLink();
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (part(handle.get(), CURLUPART_USER) || part(handle.get(), CURLUPART_PASSWORD)) refuseLink();
  const int defaultPort = result.scheme == "https" ? 443 : 80;
  if (std::optional<std::string> port = part(handle.get(), CURLUPART_PORT)) {
    if (*port != std::to_string(defaultPort)) refuseLink();
  }
  if (host->find('.') == std::string::npos || host->back() == '.') refuseLink();
  const std::string lowered = asciiLower(*host);
  if (lowered == "vimeo.com" || endsWith(lowered, ".vimeo.com")) refuseLink();
  for (const char* blocked : {".local", ".localhost", ".internal"}) {
    if (endsWith(lowered, blocked)) refuseLink();
  }
  std::optional<std::string> absolute = part(handle.get(), CURLUPART_URL);
  if (!absolute) refuseLink();
  result.absolute = std::move(*absolute);
  result.host = std::move(*host);
  result.port = defaultPort;
  result.path = part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  if (result.path.empty()) result.path.push_back('/');
  return result;
}

std::vector<std::string> destinationAddresses(const MediaUrl& link) {
  const MediaUrl checked = url(link.absolute);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(checked.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    throw LocalFailure(422, kLookupFailed);
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
  const bool literal = numericIPv4Literal(checked.host);
  std::vector<std::string> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[1025];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      throw LocalFailure(422, kAddressUnreadable);
    }
    std::string address(text);
    if (!publicAddress(address)) {
      if (literal || !fakeIPRange(address) || !fakeIPTunnelAllows(address)) {
        throw LocalFailure(422, kPrivateAddress);
      }
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

bool publicAddress(std::string_view address) {
  if (address.find(':') != std::string_view::npos) {
    size_t start = 0;
    while (start < address.size() && address[start] == ':') ++start;
    size_t end = address.find(':', start);
    std::string_view first =
        address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first.empty() || first.size() > 4) return false;
    unsigned value = 0;
    for (char c : first) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : std::tolower(c) - 'a' + 10);
    }
    return (value & 0xE000) == 0x2000 && !startsWith(asciiLower(address), "2001:db8:");
  }
  std::vector<int> octets;
  size_t start = 0;
  while (start <= address.size()) {
    size_t dot = address.find('.', start);
    if (dot == std::string_view::npos) dot = address.size();
    std::string_view piece = address.substr(start, dot - start);
    if (!piece.empty()) {
      if (piece.size() > 3) return false;
      int value = 0;
      for (char c : piece) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
      }
      octets.push_back(value);
    }
    start = dot + 1;
  }
  if (octets.size() != 4) return false;
  for (int octet : octets) {
    if (octet > 255) return false;
  }
  const int a = octets[0], b = octets[1], c = octets[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

bool fakeIPTunnelAllows(std::string_view address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, IfAddrsDeleter> owner(list);
  bool tunnel = false;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name || !entry->ifa_addr) continue;
    std::string_view name(entry->ifa_name);
    if (!startsWith(name, "utun") && !startsWith(name, "tun")) continue;
    if (!(entry->ifa_flags & IFF_UP) || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[1025];
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string_view own(text);
    if (own == address) return false;
    if (fakeIPRange(own)) tunnel = true;
  }
  return tunnel;
}

std::optional<std::string> platform(const MediaUrl& link) {
  const std::string host = asciiLower(link.host);
  for (const auto& [name, hosts] : platforms()) {
    if (hosts.count(host)) return name;
  }
  return std::nullopt;
}

std::string pathExtension(const MediaUrl& link) {
  std::string_view path = link.path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return asciiLower(name.substr(dot + 1));
}

std::string lastComponentStem(const MediaUrl& link) {
  std::string_view path = link.path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::optional<std::string> extensionFor(const MediaUrl& finalUrl, std::string_view mimeType) {
  std::string extension = pathExtension(finalUrl);
  if (media_types::isMediaExtension(extension)) return extension;
  if (auto known = media_types::extensionOf(mimeType)) return std::string(*known);
  return std::nullopt;
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return part(handle.get(), CURLUPART_URL);
}

std::filesystem::path downloaderProgram(const std::filesystem::path& resources) {
  return resources / "media" / kDownloaderFile;
}

std::filesystem::path downloaderRuntime(const std::filesystem::path& resources) {
  return resources / "media" / kRuntimeFile;
}

bool available(const std::optional<std::filesystem::path>& resources) {
  if (!resources) return false;
  const std::filesystem::path program = downloaderProgram(*resources);
  std::error_code error;
  return std::filesystem::is_regular_file(program, error) && ::access(program.c_str(), X_OK) == 0;
}

nlohmann::json mediaSources(const std::optional<std::filesystem::path>& resources) {
  return available(resources) ? nlohmann::json{"youtube", "ted", "loom", "direct_media", "podcast"}
                              : nlohmann::json{"direct_media", "podcast"};
}

MediaSource resolve(std::string_view text, std::stop_token stop) {
  const MediaUrl link = url(text);
  validateDestination(link);
  if (std::optional<std::string> name = platform(link)) {
    return MediaSource{*name, link.host, {}};
  }
  if (media_types::isMediaExtension(pathExtension(link))) {
    return MediaSource{"direct_media", lastComponentStem(link), {}};
  }
  MediaFetch::Request probe;
  probe.head = true;
  probe.maximum = 0;
  MediaFetch::Result head = MediaFetch::get(link, probe, stop);
  if (extensionFor(head.response.url, head.response.mimeType)) {
    return MediaSource{"direct_media", link.host, {}};
  }
  MediaFetch::Request feedRequest;
  feedRequest.maximum = kFeedLimit;
  MediaFetch::Result feed = MediaFetch::get(link, feedRequest, stop);
  PodcastFeed reader(feed.response.url);
  if (reader.parse(feed.data)) {
    return MediaSource{"podcast", reader.title().empty() ? link.host : reader.title(),
                       reader.episodes()};
  }
  throw LocalFailure(422, kNotMedia);
}

}  // namespace MediaLinks

}  // namespace vocanta
