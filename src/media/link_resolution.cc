#include "media/link_resolution.h"

#include <optional>
#include <string>

#include "base/local_failure.h"
#include "base/media_types.h"
#include "media/link_destination.h"
#include "media/link_kinds.h"
#include "media/media_fetch.h"
#include "media/podcast_feed.h"

namespace vocanta {

namespace {

constexpr const char* kNotMedia = "这不是可读取的音视频或播客 RSS 链接。";

}  // namespace

namespace MediaLinks {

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
