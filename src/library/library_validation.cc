#include "library/library_validation.h"

#include <cmath>
#include <set>

#include "base/limits.h"
#include "base/local_failure.h"
#include "transcription/characters.h"

namespace vocanta {
namespace {

constexpr const char* kBadTranscript = "逐字稿格式无效，原内容仍保留。";
constexpr const char* kBadThumbnail = "封面格式无效。";
constexpr const char* kBadEntry = "旧笔记格式无效，浏览器中的原数据仍保留。";
constexpr const char* kBadState = "旧笔记状态无效。";
constexpr const char* kBadMediaDuration = "媒体时长无效。";
constexpr const char* kTooManyWaveforms = "音频分段过多。";
constexpr const char* kBadWaveform = "音频波形格式无效。";
constexpr std::string_view kJpegDataURLPrefix = "data:image/jpeg;base64,";

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard Base64 with padding: groups of four characters, "=" only at the very end.
bool isStrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Character(text[i])) return false;
  }
  return true;
}

bool inRange(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

bool isValidTitle(std::string_view title) {
  return !exceedsCharacters(title, limits::kMaxTitleCharacters);
}

}  // namespace

void validateTranscript(const Transcript& transcript) {
  if (transcript.duration_ms > static_cast<int64_t>(kMaxMediaMilliseconds) ||
      transcript.cues.size() > kMaxTranscriptCues ||
      exceedsCharacters(transcript.transcript_version_id, kMaxVersionIdCharacters)) {
    throw LocalFailure(400, kBadTranscript);
  }
  std::set<int64_t> ids;
  for (const Cue& cue : transcript.cues) {
    if (!ids.insert(cue.cue_id).second) throw LocalFailure(400, kBadTranscript);
  }
  for (const Cue& cue : transcript.cues) {
    if (cue.cue_id < 1 || cue.start_ms < 0 || cue.start_ms > cue.end_ms ||
        cue.end_ms > transcript.duration_ms ||
        exceedsCharacters(cue.text, limits::kMaxCueTextCharacters)) {
      throw LocalFailure(400, kBadTranscript);
    }
  }
}

void validateThumbnail(std::string_view thumbnail) {
  if (thumbnail.size() > kMaxThumbnailBytes || !thumbnail.starts_with(kJpegDataURLPrefix) ||
      !isStrictBase64(thumbnail.substr(kJpegDataURLPrefix.size()))) {
    throw LocalFailure(400, kBadThumbnail);
  }
}

void validateEntry(const LibraryEntry& entry) {
  if (checkedID(entry.id) != entry.id) throw LocalFailure(400, kBadEntry);
  if ((entry.summary && entry.summary->id != entry.id) ||
      (entry.document && entry.document->id != entry.id)) {
    throw LocalFailure(400, kBadEntry);
  }
  if (entry.title && (!isValidTitle(*entry.title) || isBlank(*entry.title))) {
    throw LocalFailure(400, kBadEntry);
  }
  if ((entry.summary && !isValidTitle(entry.summary->title)) ||
      (entry.document && !isValidTitle(entry.document->title))) {
    throw LocalFailure(400, kBadEntry);
  }
  if (entry.folder_id && !isUUIDText(*entry.folder_id)) throw LocalFailure(400, kBadEntry);
  if (entry.document) {
    const LocalNote& document = *entry.document;
    if (document.parts < 1 || document.parts > 256 || !std::isfinite(document.created_at) ||
        !inRange(document.progress, 0, 1) || document.status == NoteStatus::unrecognised) {
      throw LocalFailure(400, kBadState);
    }
    if (document.transcript) validateTranscript(*document.transcript);
  }
  if (entry.edited) validateTranscript(*entry.edited);
  if (entry.thumbnail) validateThumbnail(*entry.thumbnail);
  if (entry.mediaDuration && !inRange(*entry.mediaDuration, 0, kMaxMediaMilliseconds)) {
    throw LocalFailure(400, kBadMediaDuration);
  }
  if (entry.waveforms) {
    if (entry.waveforms->size() > kMaxWaveforms) throw LocalFailure(400, kTooManyWaveforms);
    for (const auto& [key, waveform] : *entry.waveforms) {
      if (!inRange(waveform.duration_ms, 0, kMaxMediaMilliseconds) ||
          waveform.peaks.size() > kMaxWaveformPeaks) {
        throw LocalFailure(400, kBadWaveform);
      }
      for (const std::vector<double>& peak : waveform.peaks) {
        if (peak.size() != 2 || !inRange(peak[0], -1, 1) || !inRange(peak[1], -1, 1)) {
          throw LocalFailure(400, kBadWaveform);
        }
      }
    }
  }
}

}  // namespace vocanta
