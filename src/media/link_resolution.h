#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "media/media_errors.h"
#include "media/media_source.h"

namespace vocanta {

// Link resolution on top of the fetcher: what kind of source a link is.
namespace MediaLinks {

inline constexpr int64_t kFeedLimit = 4194304;

// Classifies a link: a platform page, a media file (by name or by a HEAD probe) or a podcast
// feed (downloaded and parsed). The link and every request's destination are checked first.
// Blocking; call it off the core's strand. Throws LocalFailure, MediaTransportError or
// MediaCancelled.
MediaSource resolve(std::string_view text, std::stop_token stop = {});

}  // namespace MediaLinks

}  // namespace vocanta
