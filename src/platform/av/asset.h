#pragma once

#include <filesystem>

namespace vocanta::av {

// Facts about a media file as a whole (an "asset"): a file in one of the containers that
// `openInput` accepts.
struct AssetFacts {
  double duration = 0;  // container duration in seconds; NaN when the container has none
  int audioTracks = 0;
  int videoTracks = 0;  // attached cover pictures do not count
  // Presentation time in seconds at which the first audio track starts, with the container's
  // edit lists applied; 0 when unknown. Only meaningful when audioTracks > 0.
  double audioStart = 0;
  // End of the first audio track's time range in seconds; NaN when unknown.
  double audioEnd = 0;
};

// Throws MediaError when the file cannot be opened or parsed as media.
AssetFacts probeAsset(const std::filesystem::path& path);

}  // namespace vocanta::av
