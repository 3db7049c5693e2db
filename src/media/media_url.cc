#include "media/media_url.h"

#include <curl/curl.h>

#include <memory>
#include <new>

#include "base/local_failure.h"
#include "base/text.h"

namespace vocanta {

namespace {

using text::asciiLower;

constexpr const char* kNotPublicLink = "请输入公开的音视频链接或播客 RSS。";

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

// The last path component, trailing slashes ignored.
std::string_view lastComponent(const MediaUrl& link) {
  std::string_view path = link.path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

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
  if (lowered == "vimeo.com" || lowered.ends_with(".vimeo.com")) refuseLink();
  for (const char* blocked : {".local", ".localhost", ".internal"}) {
    if (lowered.ends_with(blocked)) refuseLink();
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

std::optional<std::string> resolveReference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return part(handle.get(), CURLUPART_URL);
}

std::string pathExtension(const MediaUrl& link) {
  std::string_view name = lastComponent(link);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return asciiLower(name.substr(dot + 1));
}

std::string lastComponentStem(const MediaUrl& link) {
  std::string_view name = lastComponent(link);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace MediaLinks

}  // namespace vocanta
