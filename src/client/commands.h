#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/progress.h"
#include "client/session.h"
#include "client/subtitles.h"

// The commands that read or change what the service holds, besides transcribing. Each prints
// data on standard output and returns the exit status; refusals of the service are thrown
// (Refusal, ClientFailure) for main to report.
namespace vocanta::client {

int showStatus(Session& session, bool asJson);
int showModels(Session& session, bool asJson);
int listNotes(Session& session, bool asJson);
// Without `file` or `folder`, the one format goes to standard output; in `folder` (created
// when missing) the files are named after the note's title.
int exportNote(Session& session, ProgressLine& progress, const std::string& selector,
               const std::vector<Format>& formats, const std::optional<std::filesystem::path>& file,
               const std::optional<std::filesystem::path>& folder, bool overwrite);
// `selector` as the note commands take it: a note id, the start of exactly one note's id, or
// "latest" (the note made last). Throws ClientFailure naming what it matches otherwise.
std::string resolveNote(Session& session, const std::string& selector);

int deleteNote(Session& session, ProgressLine& progress, const std::string& selector);
// Every failed note, listed on `progress` before it is deleted.
int deleteFailedNotes(Session& session, ProgressLine& progress);

}  // namespace vocanta::client
