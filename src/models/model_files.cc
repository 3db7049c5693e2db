#include "models/model_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/data_root_files.h"
#include "platform/os/files.h"

namespace vocanta::models {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> environmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

// A path in its standard form: absolute, "." and ".." removed, no trailing separator.
fs::path standardized(const fs::path& path) {
  fs::path result = fs::absolute(path).lexically_normal();
  std::string text = result.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::optional<std::string> resolved(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

ModelEnvironment ModelEnvironment::fromProcess() {
  return ModelEnvironment{environmentPath("QUENLO_MODEL_FOLDER"),
                          environmentPath("QUENLO_MODEL_DIGESTS")};
}

DigestTable ModelEnvironment::expectedDigests(LocalTranscriptionModel model) const {
  return digestFile ? readDigestFile(*digestFile) : builtInDigests(model);
}

fs::path modelsDirectory(const fs::path& root) { return standardized(root / data_root::kModels); }

fs::path defaultVariantFolder(const fs::path& root, LocalTranscriptionModel model) {
  return modelsDirectory(root) / "whisper" / std::string(variantFolderName(model));
}

bool isComplete(LocalTranscriptionModel model, const fs::path& folder, const fs::path& modelsDir,
                const DigestTable& digests) {
  fs::path given = standardized(folder);
  if (given.filename() != variantFolderName(model)) return false;
  auto realFolder = resolved(given);
  auto realModels = resolved(modelsDir);
  if (!realFolder || !realModels) return false;
  std::string prefix = *realModels == "/" ? "/" : *realModels + "/";
  if (realFolder->size() <= prefix.size() || realFolder->compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (const std::string& relative : requiredFiles(digests)) {
    struct stat st;
    if (::stat((given / relative).c_str(), &st) != 0) return false;
  }
  return true;
}

std::optional<fs::path> cachedFolder(LocalTranscriptionModel model, const fs::path& root,
                                     const DigestTable& digests) {
  const fs::path modelsDir = modelsDirectory(root);
  if (auto text = os::readSmallFile(root / std::string(pathFileName(model)));
      text && !text->empty() && text->find('\0') == std::string::npos) {
    fs::path recorded = standardized(fs::path(*text));
    if (isComplete(model, recorded, modelsDir, digests)) return recorded;
  }
  fs::path fallback = defaultVariantFolder(root, model);
  if (isComplete(model, fallback, modelsDir, digests)) return fallback;
  return std::nullopt;
}

std::optional<LocalTranscriptionModel> readSelection(const fs::path& root) {
  auto text = os::readSmallFile(root / data_root::kModelSelection);
  if (!text) return std::nullopt;
  return modelFromRawValue(*text);
}

void writeSelection(const fs::path& root, LocalTranscriptionModel model) {
  os::writeFileAtomically(root / data_root::kModelSelection, rawValue(model));
}

bool recordValidatedFolder(const fs::path& root, LocalTranscriptionModel model,
                           const fs::path& folder) {
  const fs::path pathFile = root / std::string(pathFileName(model));
  const std::string text = standardized(folder).string();
  if (os::readSmallFile(pathFile) == text) return false;
  os::writeFileAtomically(pathFile, text);
  return true;
}

}  // namespace vocanta::models
