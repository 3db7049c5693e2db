#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/output_files.h"
#include "client/progress.h"
#include "client/session.h"
#include "client/subtitles.h"

namespace vocanta::client {

struct TranscribeOptions {
  std::vector<std::string> inputs;  // media files or links (http:// or https://)
  std::string model;                // "turbo", "large-v3", or empty: the service's choice
  std::string language = "auto";
  std::vector<Format> formats;  // at least one
  std::optional<std::filesystem::path> outputFolder;
  std::optional<std::filesystem::path> outputFile;
  bool toStandardOutput = false;
  bool overwrite = false;    // existing files this run did not write may be replaced
  bool force = false;        // transcribe again, whatever an earlier run did
  bool deleteAfter = false;  // delete each note once its transcript files are written
  bool live = false;
  std::optional<std::string> title;
  // For podcast links: the episode's number in the feed, its id, or "latest".
  std::optional<std::string> episode;
};

// Whether an input is a link (http:// or https://) rather than a file.
bool isLinkInput(const std::string& input);

// Exit statuses of the client.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Transcribes every input in turn (the service runs one job at a time) and writes each
// transcript in every format asked; the others still run when one fails. Returns the exit
// status: 0 when every input is done, 1 when any failed, 130 when interrupted.
int transcribe(Session& session, ProgressLine& progress, const TranscribeOptions& options);

// Writes `transcript` in `formats` to `targets` (one per format, as OutputFiles planned them),
// or to standard output when there are none; returns the names written. Throws ClientFailure.
std::vector<std::string> writeTranscript(const nlohmann::json& transcript,
                                         const std::vector<Format>& formats,
                                         const std::vector<std::filesystem::path>& targets,
                                         OutputFiles& outputs);

}  // namespace vocanta::client
