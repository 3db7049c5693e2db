#include "transcription/audio_decoding.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/data_root_files.h"
#include "base/local_failure.h"
#include "platform/av/asset.h"
#include "platform/av/av_error.h"
#include "platform/av/m4a_export.h"
#include "platform/av/sample_reader.h"

namespace vocanta {

namespace {

constexpr double kLengthToleranceSeconds = 0.15;

const char kUnreadable[] = "Mac 无法读取此文件，请改用 WAV、MP3 或 M4A。";
const char kUndecodable[] = "Mac 无法解码此音频，请转换为 WAV 或 M4A 后重试。";

double startOffsetOf(const av::AssetFacts& facts) {
  if (facts.audioTracks < 1) throw LocalFailure(422, "媒体没有音轨。");
  if (!std::isfinite(facts.audioStart)) throw LocalFailure(422, "音轨时间轴不合法。");
  return std::max(0.0, facts.audioStart);
}

// Whether the audio file reader accepts `path` with at least one frame; its facts if so.
bool opensAsAudio(const std::filesystem::path& path, av::AudioFileInfo* info) {
  try {
    *info = av::openAudioFile(path);
    return info->frames > 0;
  } catch (const av::MediaError&) {
    return false;
  }
}

bool reusable(const std::filesystem::path& part, const std::filesystem::path& copy,
              double rangeSeconds) {
  av::AudioFileInfo info;
  if (!opensAsAudio(copy, &info)) return false;
  double seconds = static_cast<double>(info.frames) / info.sampleRate;
  if (!(std::abs(seconds - rangeSeconds) <= kLengthToleranceSeconds)) return false;
  std::error_code partError, copyError;
  auto partTime = std::filesystem::last_write_time(part, partError);
  auto copyTime = std::filesystem::last_write_time(copy, copyError);
  return !partError && !copyError && copyTime >= partTime;
}

}  // namespace

std::filesystem::path decodedCopyPath(const std::filesystem::path& part) {
  data_root::NoteFileName name = data_root::parseNoteFileName(part.filename().string());
  if (name.kind != data_root::NoteFileKind::recordingPart) {
    throw std::invalid_argument("not a recording part: " + part.filename().string());
  }
  return part.parent_path() / data_root::decodedPart(name.part);
}

std::filesystem::path readableAudio(const std::filesystem::path& part) {
  av::AudioFileInfo info;
  if (opensAsAudio(part, &info)) return part;

  av::AssetFacts facts;
  try {
    facts = av::probeAsset(part);
  } catch (const av::MediaError&) {
    throw LocalFailure(422, kUnreadable);
  }
  // The export range: the first audio track from its start offset (on a 1/16000 s grid) to
  // its end; without an audio track, the whole asset (and the export then fails).
  double from = 0;
  double to =
      std::isfinite(facts.duration) ? facts.duration : std::numeric_limits<double>::infinity();
  if (facts.audioTracks > 0) {
    from = std::round(startOffsetOf(facts) * av::kTimelineRate) / av::kTimelineRate;
    if (std::isfinite(facts.audioEnd)) to = facts.audioEnd;
  }

  std::filesystem::path copy = decodedCopyPath(part);
  if (reusable(part, copy, to - from)) return copy;

  std::error_code ignored;
  std::filesystem::remove(copy, ignored);
  try {
    av::exportM4A(part, copy, from, to);
  } catch (const av::MediaError&) {
    throw LocalFailure(422, kUndecodable);
  }
  // The copy holds the user's recording like the part itself.
  std::filesystem::permissions(
      copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
  return copy;
}

double audioStartOffset(const std::filesystem::path& media) {
  return startOffsetOf(av::probeAsset(media));
}

int64_t readableSamples(const av::AudioFileInfo& file) {
  return av::timelineSamples(file.frames, file.sampleRate);
}

int64_t readableSamples(const std::filesystem::path& file) {
  return readableSamples(av::openAudioFile(file));
}

}  // namespace vocanta
