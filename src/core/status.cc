#include <unistd.h>

#include "base/limits.h"
#include "base/text.h"
#include "core/local_core.h"
#include "media/downloader_files.h"
#include "models/model_catalog.h"
#include "platform/os/device_compatibility.h"
#include "transcription/source_parts.h"

namespace vocanta {

const char* phaseText(ModelPhase phase) {
  switch (phase) {
    case ModelPhase::idle:
      return "idle";
    case ModelPhase::loading:
      return "loading";
    case ModelPhase::downloading:
      return "downloading";
    case ModelPhase::ready:
      return "ready";
    case ModelPhase::error:
      return "error";
  }
  return "idle";
}

nlohmann::json LocalCore::status() const {
  assertOnStrand();
  // Without a choice the status speaks of turbo, the default.
  const LocalTranscriptionModel shown =
      model_.selectedModel.value_or(LocalTranscriptionModel::turbo);
  DeviceCompatibility device = DeviceCompatibility::current();
  nlohmann::json modelOptions = nlohmann::json::array();
  for (LocalTranscriptionModel model : models::kAllModels) {
    const std::string id(models::rawValue(model));
    modelOptions.push_back({{"id", id}, {"cached", modelCached(id)}});
  }
  nlohmann::json mediaSources = MediaLinks::mediaSources(options_.facts.resources);
  return {
      {"service", "quenlo-local"},
      {"api_version", 1},
      // Read from the application folder: bytes that are not text must not fail the answer.
      {"component_version", text::isValidUtf8(options_.facts.componentVersion)
                                ? options_.facts.componentVersion
                                : "development"},
      {"phase", phaseText(model_.phase)},
      {"progress", model_.progress},
      {"model", models::variantFolderName(shown)},
      {"model_id", models::rawValue(shown)},
      {"model_selection_required", !model_.selectedModel.has_value()},
      {"model_options", modelOptions},
      {"message", model_.message.value_or("")},
      {"busy", transcription_.processing.has_value()},
      {"preparation", model_.preparationMetrics},
      {"model_resident", model_.engine != nullptr},
      {"preparation_running", model_.preparation.has_value()},
      {"vad_backend", "coreml"},
      {"supported", device.issues().empty()},
      {"device_compatibility", device.json()},
      {"capabilities",
       {"transcript_stream", "media_links", "media_previews", "note_library", "warm_model_cache",
        "silero_vad", "transcript_batch_edit", "direct_browser_connection"}},
      {"asr_segmentation", kSegmentationVersion},
      {"media_sources", mediaSources},
      {"limits",
       {{"max_upload_bytes", limits::kMaxRecordingBytes},
        {"max_audio_seconds", static_cast<int64_t>(limits::kMaxRecordingSeconds)}}},
  };
}

}  // namespace vocanta
