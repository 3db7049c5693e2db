#pragma once

#include <optional>
#include <string_view>

namespace vocanta::media_types {

// The media a note may hold: the extensions its parts are stored with, the type each is served
// as, and the other names senders give the same type. One table, read in both directions.
struct MediaType {
  std::string_view extension;
  std::string_view mimeType;
  bool video;
  std::string_view otherMimeType;  // empty when there is none
};

inline constexpr MediaType kMediaTypes[] = {
    {"wav", "audio/wav", false, "audio/x-wav"},
    {"mp3", "audio/mpeg", false, "audio/mp3"},
    {"flac", "audio/flac", false, "audio/x-flac"},
    {"m4a", "audio/mp4", false, ""},
    {"mp4", "video/mp4", true, ""},
    {"mov", "video/quicktime", true, ""},
};

// Whether a part may be stored with `extension` (lower case, without the dot).
bool isMediaExtension(std::string_view extension);

// Whether `extension` is one of the video containers.
bool isVideoExtension(std::string_view extension);

// The type a part with `extension` is served as; "application/octet-stream" for any other.
std::string_view mimeTypeOf(std::string_view extension);

// The extension of a media type (either of its names), if it is one of the table's.
std::optional<std::string_view> extensionOf(std::string_view mimeType);

}  // namespace vocanta::media_types
