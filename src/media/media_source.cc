#include "media/media_source.h"

namespace vocanta {

nlohmann::json MediaSource::json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const MediaEpisode& episode : episodes) {
    list.push_back(
        {{"id", episode.id}, {"title", episode.title}, {"published", episode.published}});
  }
  return {{"kind", kind}, {"title", title}, {"episodes", std::move(list)}};
}

}  // namespace vocanta
