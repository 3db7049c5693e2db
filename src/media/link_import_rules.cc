#include "media/link_import_rules.h"

#include <utf8proc.h>

#include <cmath>

#include "http/local_failure.h"

namespace vocanta::link_import {

std::string titlePrefix(std::string_view text, size_t limit) {
  size_t count = 0;
  size_t at = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  while (at < text.size()) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                         static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    bool boundary;
    if (length <= 0) {
      boundary = true;  // an invalid byte stands alone
      length = 1;
      previous = -1;
      state = 0;
    } else {
      boundary = previous < 0 || utf8proc_grapheme_break_stateful(previous, codePoint, &state);
      previous = codePoint;
    }
    if (boundary) {
      if (count == limit) return std::string(text.substr(0, at));
      ++count;
    }
    at += static_cast<size_t>(length);
  }
  return std::string(text);
}

const MediaEpisode& chosenEpisode(const MediaSource& source,
                                  const std::optional<std::string>& episodeId) {
  if (episodeId) {
    for (const MediaEpisode& episode : source.episodes) {
      if (episode.id == *episodeId) return episode;
    }
  }
  throw LocalFailure(422, "请选择一个播客单集。");
}

void checkDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxSeconds) {
    throw LocalFailure(422, "媒体无有效音轨或超过 2 小时上限。");
  }
}

std::string requiredExtension(const std::optional<std::string>& extension) {
  if (!extension) {
    throw LocalFailure(422, "此来源没有支持的音轨，请改用 MP3、WAV、M4A、FLAC、MP4 或 MOV 文件。");
  }
  return *extension;
}

}  // namespace vocanta::link_import
