#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "models/model_catalog.h"
#include "platform/hub/hub_settings.h"

namespace vocanta::models {

inline constexpr int kDownloadAttempts = 3;
// Share of the progress that the checkpoint files cover; the tokenizer files cover the rest.
inline constexpr double kModelFilesProgressShare = 0.96;

struct ModelDownloadOptions {
  // The data root; the download base is its models directory.
  std::filesystem::path root;
  hub::HubSettings hub = hub::HubSettings::fromEnvironment();
  // The completed fraction of the whole download, never falling: 0 to 0.96 while the
  // checkpoint files arrive, 0.96 to 1 for the tokenizer files. Called on the downloading
  // thread, never after downloadModel returned. The core applies a value only while the
  // preparation that started the download is still current and its phase is "downloading".
  std::function<void(double)> progress;
  // Stops the download at once, a wait between attempts included.
  std::stop_token stop;
  // Waits before the next attempt (2 s after the first failure, 4 s after the second).
  // Default: a sleep that `stop` cuts short. Tests inject their own.
  std::function<void(std::chrono::seconds)> waitBeforeRetry;
};

// Downloads the model's checkpoint and tokenizer files from its repository at the pinned
// revision into the models directory, then places them into the variant folder
// (defaultVariantFolder) by hard link where possible, else by copy, replacing what is there.
// Up to three attempts of the whole sequence; files completed by a failed attempt are kept
// and a partial file is resumed. Returns the variant folder.
//
// Blocking (minutes for gigabytes); run it in the worker pool. Throws hub::Cancelled as soon
// as `stop` is triggered (no wait, no further attempt); otherwise, after the third failed
// attempt, that attempt's error (hub::HubError, std::system_error).
std::filesystem::path downloadModel(LocalTranscriptionModel model,
                                    const ModelDownloadOptions& options);

}  // namespace vocanta::models
