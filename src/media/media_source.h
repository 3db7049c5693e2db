#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media/media_url.h"

namespace vocanta {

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

}  // namespace vocanta
