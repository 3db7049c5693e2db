#include "base/data_root_files.h"

#include <stdexcept>

#include "base/media_types.h"

namespace vocanta::data_root {

namespace {

constexpr std::string_view kSpoolPrefix = "incoming-";
constexpr std::string_view kPartPrefix = "part-";
constexpr std::string_view kDecodedSuffix = ".decoded.m4a";
constexpr std::string_view kPreviewSuffix = "-preview-v1.json";
constexpr std::string_view kWaveformSuffix = "-waveform-v1.json";
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::string_view kAppendSuffix = ".append";

std::string partStem(int64_t index) {
  if (index < 0) throw std::invalid_argument("negative part index");
  return std::string(kPartPrefix) + std::to_string(index);
}

// The index at the start of `text` as std::to_string writes it (no sign, no leading zero);
// `used` is the number of digits read. -1 when there is none.
int64_t leadingIndex(std::string_view text, size_t& used) {
  used = 0;
  while (used < text.size() && text[used] >= '0' && text[used] <= '9') ++used;
  if (used == 0 || used > 18 || (used > 1 && text[0] == '0')) return -1;
  int64_t value = 0;
  for (size_t i = 0; i < used; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::string uploadSpool(std::string_view unique) {
  return std::string(kSpoolPrefix) + std::string(unique);
}

bool isUploadSpool(std::string_view name) {
  return name.substr(0, kSpoolPrefix.size()) == kSpoolPrefix;
}

std::string damagedLibrary(std::string_view unique) {
  return "library-damaged-" + std::string(unique) + ".json";
}

std::string importedSource(std::string_view extension) {
  return "source." + std::string(extension);
}

std::string atomicWriteTemporary(std::string_view name, std::string_view unique) {
  std::string made(".");
  made.append(name).append(kTemporaryInfix).append(unique);
  return made;
}

std::string appendMarker(std::string_view name) {
  std::string made(".");
  made.append(name).append(kAppendSuffix);
  return made;
}

std::optional<std::string_view> appendedName(std::string_view marker) {
  if (marker.size() <= 1 + kAppendSuffix.size() || marker[0] != '.' ||
      !marker.ends_with(kAppendSuffix)) {
    return {};
  }
  return marker.substr(1, marker.size() - 1 - kAppendSuffix.size());
}

std::optional<std::string_view> atomicWriteUnique(std::string_view name) {
  constexpr size_t kUnique = 36;
  if (name.size() < 1 + kTemporaryInfix.size() + kUnique + 1 || name[0] != '.') return {};
  std::string_view tail = name.substr(name.size() - kUnique - kTemporaryInfix.size());
  if (!tail.starts_with(kTemporaryInfix)) return {};
  return tail.substr(kTemporaryInfix.size());
}

std::string part(int64_t index, std::string_view extension) {
  if (!media_types::isMediaExtension(extension)) {
    throw std::invalid_argument("unsupported part extension");
  }
  return partStem(index) + "." + std::string(extension);
}

std::string decodedPart(int64_t index) { return partStem(index) + std::string(kDecodedSuffix); }

std::string previewCache(int64_t index) { return partStem(index) + std::string(kPreviewSuffix); }

std::string waveformCache(int64_t index) { return partStem(index) + std::string(kWaveformSuffix); }

NoteFileName parseNoteFileName(std::string_view name) {
  NoteFileName parsed;
  if (name == kNoteRecord) {
    parsed.kind = NoteFileKind::record;
    return parsed;
  }
  if (name == kVadPlan) {
    parsed.kind = NoteFileKind::vadPlan;
    return parsed;
  }
  if (name.substr(0, kPartPrefix.size()) != kPartPrefix) return parsed;
  std::string_view rest = name.substr(kPartPrefix.size());
  size_t used = 0;
  int64_t index = leadingIndex(rest, used);
  if (index < 0) return parsed;
  std::string_view tail = rest.substr(used);
  if (tail == kDecodedSuffix) {
    parsed.kind = NoteFileKind::decodedPart;
  } else if (tail == kPreviewSuffix) {
    parsed.kind = NoteFileKind::previewCache;
  } else if (tail == kWaveformSuffix) {
    parsed.kind = NoteFileKind::waveformCache;
  } else if (tail.size() > 1 && tail[0] == '.' && media_types::isMediaExtension(tail.substr(1))) {
    parsed.kind = NoteFileKind::recordingPart;
    parsed.extension = std::string(tail.substr(1));
  } else {
    return parsed;
  }
  parsed.part = index;
  return parsed;
}

}  // namespace vocanta::data_root
