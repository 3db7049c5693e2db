#include "platform/hub/hub_paths.h"

#include <curl/curl.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/text.h"
#include "platform/hub/hub_error.h"

namespace vocanta::hub {

namespace {

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

}  // namespace

std::string checkedRepositoryId(std::string_view id) {
  auto validPart = [](std::string_view part) {
    return !part.empty() && part.size() <= 96 && part != "." && part != ".." &&
           std::all_of(part.begin(), part.end(), isNameChar);
  };
  size_t slash = id.find('/');
  bool valid = slash == std::string_view::npos
                   ? validPart(id)
                   : validPart(id.substr(0, slash)) && validPart(id.substr(slash + 1));
  if (!valid) throw HubError("invalid model repository id \"" + std::string(id) + "\"");
  return std::string(id);
}

std::filesystem::path checkedRelativePath(std::string_view path) {
  auto refuse = [&] {
    throw HubError("the model hub listed an unusable file path \"" + std::string(path) + "\"");
  };
  if (path.empty() || path.size() > 1024) refuse();
  std::filesystem::path result;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
      refuse();
    }
    if (result.empty() && part == kBookkeepingFolder) refuse();
    result /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

std::string percentEncode(std::string_view text, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool matchesAnyPattern(std::string_view path, const std::vector<std::string>& patterns) {
  std::string name(path);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  });
}

std::optional<UrlOrigin> urlOrigin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  UrlOrigin origin{text::asciiLower(*scheme), text::asciiLower(*host), 0};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  auto number = parseByteCount(*port);
  if (!number || *number == 0 || *number > 65535) return std::nullopt;
  origin.port = static_cast<long>(*number);
  return origin;
}

std::string withoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace vocanta::hub
