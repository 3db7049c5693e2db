#include "media/link_import_rules.h"

#include <cmath>

#include "base/local_failure.h"
#include "transcription/characters.h"

namespace vocanta::link_import {

std::string titlePrefix(std::string_view text, size_t limit) {
  return characterPrefix(text, limit);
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
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > limits::kMaxRecordingSeconds) {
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
