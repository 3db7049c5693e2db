#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "media/media_url.h"

namespace vocanta {

// What a link's name alone says about its source. Pure; every table is a constant.
namespace MediaLinks {

// "youtube", "ted" or "loom" when the link's lower-cased host is one of that platform's hosts.
std::optional<std::string> platform(const MediaUrl& link);

// The media extension of a response: its final URL's path extension when it is a media
// extension, else the extension of its MIME type (without parameters), else none.
std::optional<std::string> extensionFor(const MediaUrl& finalUrl, std::string_view mimeType);

}  // namespace MediaLinks

}  // namespace vocanta
