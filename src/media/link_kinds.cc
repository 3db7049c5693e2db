#include "media/link_kinds.h"

#include <map>
#include <set>

#include "base/media_types.h"
#include "base/text.h"

namespace vocanta {

namespace {

const std::map<std::string, std::set<std::string>>& platforms() {
  static const std::map<std::string, std::set<std::string>> table{
      {"youtube", {"youtube.com", "www.youtube.com", "m.youtube.com", "youtu.be"}},
      {"ted", {"ted.com", "www.ted.com"}},
      {"loom", {"loom.com", "www.loom.com"}},
  };
  return table;
}

}  // namespace

namespace MediaLinks {

std::optional<std::string> platform(const MediaUrl& link) {
  const std::string host = text::asciiLower(link.host);
  for (const auto& [name, hosts] : platforms()) {
    if (hosts.count(host)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> extensionFor(const MediaUrl& finalUrl, std::string_view mimeType) {
  std::string extension = pathExtension(finalUrl);
  if (media_types::isMediaExtension(extension)) return extension;
  if (auto known = media_types::extensionOf(mimeType)) return std::string(*known);
  return std::nullopt;
}

}  // namespace MediaLinks

}  // namespace vocanta
