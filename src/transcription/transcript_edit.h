#pragma once

#include <nlohmann/json.hpp>

#include "transcription/note.h"

namespace vocanta {

// Text corrections of a finished transcript, checked against the version the editor saw.
struct TranscriptEdit {
  static constexpr size_t kMaxTranscriptCharacters = 5'000'000;
  static constexpr size_t kMaxBatchEdits = 1024;

  // Applies the edit keys of `body` (a JSON object) to `transcript`:
  // - "transcript_version_id" must equal the transcript's version id, else
  //   LocalFailure(409, "逐字稿已更新，请重新打开后编辑。");
  // - single mode: top-level "cue_id" and "text" (text trimmed, must not be blank);
  //   batch mode: "edits", 1 to 1024 objects with "cue_id" and "text" (texts as sent, cues
  //   marked edited), and neither "cue_id" nor "text" beside it;
  // - every cue at most once, texts of at most limits::kMaxCueTextCharacters, the result not blank
  // and
  //   at most 5,000,000 characters in all.
  // Returns the transcript unchanged when no text changed; otherwise a copy with the new
  // cues, a fresh upper-case version id and timing granularity "segment". Cue ids and times
  // never change. Throws LocalFailure (400 or 409) with the user-facing message.
  static Transcript apply(const nlohmann::json& body, const Transcript& transcript);
};

// True when `body` asks for a transcript edit (has "cue_id", "text" or "edits").
bool isTranscriptEditRequest(const nlohmann::json& body);

// The note after a PATCH of the note itself: "title" (when a text) must not be blank and
// has at most limits::kMaxTitleCharacters, and is stored as sent; edit keys need a succeeded note
// with a transcript (else LocalFailure(409, "转录完成后可编辑。")) and go through
// TranscriptEdit::apply. The input note is not changed; the caller stores the result.
// REQUIRES: `body` is a JSON object.
LocalNote patchedNote(const LocalNote& note, const nlohmann::json& body);

}  // namespace vocanta
