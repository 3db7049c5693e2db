#include "transcription/transcript_edit.h"

#include <set>

#include "base/limits.h"
#include "base/local_failure.h"
#include "base/text.h"
#include "platform/crypto/random.h"
#include "platform/json/json_fields.h"
#include "transcription/characters.h"

namespace vocanta {

using nlohmann::json;

namespace {

constexpr const char* kStaleVersion = "逐字稿已更新，请重新打开后编辑。";
constexpr const char* kBadForm = "逐字稿修改格式无效。";
constexpr const char* kBadEdit = "请输入有效的逐字稿内容。";
constexpr const char* kBadContent = "逐字稿内容为空或超过长度上限。";
constexpr const char* kNotEditable = "转录完成后可编辑。";
constexpr const char* kBadTitle = "请输入笔记名称。";

bool has(const json& object, const char* key) { return object.contains(key); }

// Index of the first cue with `cueId`, or cues.size().
size_t findCue(const std::vector<Cue>& cues, int64_t cueId) {
  for (size_t i = 0; i < cues.size(); ++i) {
    if (cues[i].cue_id == cueId) return i;
  }
  return cues.size();
}

bool sameTexts(const std::vector<Cue>& a, const std::vector<Cue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text) return false;
  }
  return true;
}

}  // namespace

bool isTranscriptEditRequest(const json& body) {
  return body.is_object() && (has(body, "cue_id") || has(body, "text") || has(body, "edits"));
}

Transcript TranscriptEdit::apply(const json& body, const Transcript& transcript) {
  if (!body.is_object()) throw LocalFailure(400, kBadForm);

  auto version = body.find("transcript_version_id");
  if (version == body.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != transcript.transcript_version_id) {
    throw LocalFailure(409, kStaleVersion);
  }

  bool batch = has(body, "edits");
  std::vector<const json*> edits;
  if (batch) {
    const json& list = body["edits"];
    if (has(body, "cue_id") || has(body, "text") || !list.is_array() || list.empty() ||
        list.size() > kMaxBatchEdits) {
      throw LocalFailure(400, kBadForm);
    }
    for (const json& edit : list) {
      if (!edit.is_object()) throw LocalFailure(400, kBadForm);
      edits.push_back(&edit);
    }
  } else {
    edits.push_back(&body);
  }

  std::vector<Cue> cues = transcript.cues;
  std::set<int64_t> seen;
  for (const json* edit : edits) {
    auto cueIdValue = edit->find("cue_id");
    auto textValue = edit->find("text");
    if (cueIdValue == edit->end() || textValue == edit->end() || !textValue->is_string()) {
      throw LocalFailure(400, kBadEdit);
    }
    std::optional<int64_t> cueId = json_fields::wholeNumber(*cueIdValue);
    const std::string& text = textValue->get_ref<const std::string&>();
    if (!cueId || exceedsCharacters(text, limits::kMaxCueTextCharacters)) {
      throw LocalFailure(400, kBadEdit);
    }
    size_t index = findCue(cues, *cueId);
    if (index == cues.size() || !seen.insert(*cueId).second) throw LocalFailure(400, kBadEdit);

    if (batch) {
      cues[index].text = text;
      cues[index].edited = true;
    } else {
      std::string trimmed = trimmedText(text);
      if (trimmed.empty()) throw LocalFailure(400, kBadEdit);
      cues[index].text = std::move(trimmed);
    }
  }

  bool allBlank = true;
  size_t total = 0;
  for (const Cue& cue : cues) {
    if (allBlank && !isBlank(cue.text)) allBlank = false;
    total += characterCount(cue.text);
    if (total > kMaxTranscriptCharacters) throw LocalFailure(400, kBadContent);
  }
  if (allBlank) throw LocalFailure(400, kBadContent);

  if (sameTexts(cues, transcript.cues)) return transcript;

  Transcript edited = transcript;
  edited.cues = std::move(cues);
  edited.transcript_version_id = crypto::randomUUID();
  edited.timing_granularity = kTimingGranularity;
  return edited;
}

LocalNote patchedNote(const LocalNote& note, const json& body) {
  LocalNote changed = note;
  auto title = body.find("title");
  if (title != body.end() && title->is_string()) {
    const std::string& text = title->get_ref<const std::string&>();
    if (isBlank(text) || exceedsCharacters(text, limits::kMaxTitleCharacters) ||
        text::hasControlCharacters(text)) {
      throw LocalFailure(400, kBadTitle);
    }
    changed.title = text;
  }
  if (!isTranscriptEditRequest(body)) return changed;
  if (changed.status != NoteStatus::succeeded || !changed.transcript) {
    throw LocalFailure(409, kNotEditable);
  }
  changed.transcript = TranscriptEdit::apply(body, *changed.transcript);
  return changed;
}

}  // namespace vocanta
