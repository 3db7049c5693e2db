#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "media/media_source.h"

namespace vocanta {

// The decisions of a link import that need no service state.
namespace link_import {

inline constexpr const char* kInitialTitle = "媒体笔记";

// The first `limit` user-perceived characters of `text`.
std::string titlePrefix(std::string_view text, size_t limit = limits::kMaxTitleCharacters);

// The episode of `source` whose id is `episodeId`. Throws LocalFailure 422 "请选择一个播客单集。"
// when there is no id or no such episode.
const MediaEpisode& chosenEpisode(const MediaSource& source,
                                  const std::optional<std::string>& episodeId);

// Throws LocalFailure 422 "媒体无有效音轨或超过 2 小时上限。" unless `seconds` is finite, above 0
// and at most two hours.
void checkDuration(double seconds);

// Throws LocalFailure 422 "此来源没有支持的音轨，请改用 MP3、WAV、M4A、FLAC、MP4 或 MOV 文件。"
// when a download has no media extension.
std::string requiredExtension(const std::optional<std::string>& extension);

}  // namespace link_import

}  // namespace vocanta
