#pragma once

#include <filesystem>
#include <optional>

#include "models/model_catalog.h"

// Where model files live under the data root, how a complete local copy is found without any
// network access, and the small state files that remember the user's model and the last
// validated folders. Pure file-system work; nothing here downloads or hashes.
namespace vocanta::models {

// Process settings for models, read once from the environment.
struct ModelEnvironment {
  // "QUENLO_MODEL_FOLDER": the model folder for every preparation, whichever model is chosen.
  // It bypasses the local lookup, the download and the path files; it is still validated.
  std::optional<std::filesystem::path> modelFolder;
  // "QUENLO_MODEL_DIGESTS": a digest file that replaces the built-in digests of both models.
  std::optional<std::filesystem::path> digestFile;

  static ModelEnvironment fromProcess();

  // The built-in digests of `model`, or the digest file's table when one is named.
  // Throws LocalFailure (422) when that file is unusable.
  DigestTable expectedDigests(LocalTranscriptionModel model) const;
};

// root + "models", lexically normalised: the download base and the home of variant folders.
std::filesystem::path modelsDirectory(const std::filesystem::path& root);

// The variant folder a download produces: models directory + "whisper" + variant folder name.
std::filesystem::path defaultVariantFolder(const std::filesystem::path& root,
                                           LocalTranscriptionModel model);

// Whether `folder` is a complete copy of `model`: its last component (as given) is the
// variant folder name, its resolved path lies strictly inside the resolved models directory,
// and each required file exists (following links). Stops at the first missing file.
bool isComplete(LocalTranscriptionModel model, const std::filesystem::path& folder,
                const std::filesystem::path& modelsDir, const DigestTable& digests);

// The variant folder to use when a complete local copy exists: the folder named by the
// model's path file if complete, else the default variant folder if complete, else nothing.
std::optional<std::filesystem::path> cachedFolder(LocalTranscriptionModel model,
                                                  const std::filesystem::path& root,
                                                  const DigestTable& digests);

// The remembered choice: the model whose raw value is exactly the selection file's whole
// text. Nothing when the file is missing, unreadable or holds anything else.
std::optional<LocalTranscriptionModel> readSelection(const std::filesystem::path& root);

// Writes the raw value alone, atomically. Throws std::system_error.
void writeSelection(const std::filesystem::path& root, LocalTranscriptionModel model);

// Records `folder` as the model's last validated folder: its absolute path with no trailing
// "/" and no newline, written atomically to the model's path file, only when the file's text
// differs. Returns whether it wrote. Throws std::system_error.
bool recordValidatedFolder(const std::filesystem::path& root, LocalTranscriptionModel model,
                           const std::filesystem::path& folder);

}  // namespace vocanta::models
