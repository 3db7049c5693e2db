#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/core_environment.h"

namespace vocanta::testing {

// Makes `folder` the model that every preparation of this process finds, until destroyed: the
// model folder override (QUENLO_MODEL_FOLDER) points at it, and a digest file beside it with
// the SHA-256 of its file `checked` replaces the built-in digests (QUENLO_MODEL_DIGESTS). A
// service then validates the folder as it validates any and hands it to the recognizer loader
// of its environment. One at a time per process.
class ModelFolderOverride {
 public:
  explicit ModelFolderOverride(const std::filesystem::path& folder,
                               const std::string& checked = "model.safetensors");
  ~ModelFolderOverride();
  ModelFolderOverride(const ModelFolderOverride&) = delete;
  ModelFolderOverride& operator=(const ModelFolderOverride&) = delete;

 private:
  std::filesystem::path digests_;
};

// A recognizer loader that hands out `recognizer` whatever the folder: a test program loads its
// recognizer once and every service it starts prepares that one.
RecognizerLoader handOut(std::shared_ptr<whisper::Recognizer> recognizer);

// Asks the service on `port` to prepare its model (POST /v1/prepare) and waits until the phase
// is "ready" or "error", at most `timeout`. Returns the last status document.
nlohmann::json prepareModel(uint16_t port, const std::string& token,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace vocanta::testing
