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
int exportNote(Session& session, ProgressLine& progress, const std::string& id,
               const std::vector<Format>& formats, const std::optional<std::filesystem::path>& file,
               const std::optional<std::filesystem::path>& folder, bool overwrite);
int deleteNote(Session& session, ProgressLine& progress, const std::string& id);

}  // namespace vocanta::client
