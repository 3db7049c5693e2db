#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "core/core_timer.h"
#include "models/model_catalog.h"
#include "models/model_stamp.h"
#include "models/model_validation.h"
#include "platform/whisper/recognizer.h"

namespace vocanta {

// Where the model preparation stands; "phase" in the status document.
enum class ModelPhase { idle, loading, downloading, ready, error };

// "idle", "loading", "downloading", "ready", "error".
const char* phaseText(ModelPhase phase);

// The running preparation task.
struct ModelPreparation {
  // Stops the download or the retry wait (never the recognizer load).
  std::stop_source cancellation;
  bool loading = false;  // inside the recognizer load
  // The suspended model was released meanwhile: a load finishing while off is thrown away.
  bool discardWhenSuspended = false;
};

// The recognizer and its preparation: the part of the core's state that model preparation,
// suspension and release own. Touched only on the core's strand.
struct ModelState {
  std::shared_ptr<whisper::Recognizer> engine;  // present: the model is resident
  std::optional<LocalTranscriptionModel> selectedModel;
  ModelPhase phase = ModelPhase::idle;
  double progress = 0;
  std::optional<std::string> message;
  std::string generation;  // fresh random UUID text; every new preparation or suspend mints one
  nlohmann::json preparationMetrics = nlohmann::json::object();

  // Present exactly while a preparation task exists.
  std::optional<ModelPreparation> preparation;
  bool preparationRequested = false;       // the local mode is switched on
  std::shared_ptr<CoreTimer> idleRelease;  // pending release of a suspended model
  models::ValidatedFiles validatedFiles;   // stamps of folders that passed, per model

  // Bytes hashed so far by the running validation (all files); written from the worker pool.
  std::shared_ptr<std::atomic<uint64_t>> validationHashedBytes =
      std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace vocanta
