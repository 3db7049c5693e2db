#include "transcription/source_parts.h"

#include <cmath>

#include "base/limits.h"
#include "base/local_failure.h"
#include "platform/av/asset.h"
#include "transcription/audio_decoding.h"
#include "transcription/reader_sample_source.h"

namespace vocanta {

SourcePart readSourcePart(const std::filesystem::path& part, double secondsBefore) {
  const av::AssetFacts facts = av::probeAsset(part);
  const double seconds = facts.duration;
  if (!std::isfinite(seconds) || seconds <= 0 ||
      secondsBefore + seconds > limits::kMaxRecordingSeconds) {
    throw LocalFailure(422, "本地音频最长 2 小时，请分段后重试。");
  }
  SourcePart source;
  source.seconds = seconds;
  source.offset = audioStartOffset(part);
  source.file = readableAudio(part);
  return source;
}

PartSpeech detectPartSpeech(const SourcePart& part,
                            const std::optional<std::filesystem::path>& model) {
  ReaderSampleSource source(part.file);
  SileroVAD::Detection detection = SileroVAD::speech(source, part.seconds, part.offset, model);
  return PartSpeech{std::move(detection.spans), detection.total, source.length()};
}

}  // namespace vocanta
