#include <unistd.h>

#include "app/device_compatibility.h"
#include "core/local_core.h"
#include "media/media_links.h"

namespace vocanta {

namespace {

constexpr const char* kTurboFolder = "openai_whisper-large-v3-v20240930_turbo_632MB";
constexpr const char* kLargeV3Folder = "openai_whisper-large-v3_947MB";

}  // namespace

nlohmann::json LocalCore::status() const {
  bool largeV3 = model_.selectedModel == LocalTranscriptionModel::largeV3;
  DeviceCompatibility device = DeviceCompatibility::current();
  nlohmann::json modelOptions = nlohmann::json::array();
  for (const char* id : {"turbo", "large-v3"}) {
    modelOptions.push_back({{"id", id}, {"cached", modelCached(id)}});
  }
  nlohmann::json mediaSources = MediaLinks::mediaSources(options_.facts.resources);
  return {
      {"service", "quenlo-local"},
      {"api_version", 1},
      {"component_version", options_.facts.componentVersion},
      {"phase", model_.phase},
      {"progress", model_.progress},
      {"model", largeV3 ? kLargeV3Folder : kTurboFolder},
      {"model_id", largeV3 ? "large-v3" : "turbo"},
      {"model_selection_required", !model_.selectedModel.has_value()},
      {"model_options", modelOptions},
      {"message", model_.message.value_or("")},
      {"busy", transcription_.processing.has_value()},
      {"preparation", model_.preparationMetrics},
      {"model_resident", model_.engine != nullptr},
      {"preparation_running", model_.preparationRunning},
      {"vad_backend", "coreml"},
      {"supported", device.issues().empty()},
      {"device_compatibility", device.json()},
      {"capabilities",
       {"transcript_stream", "media_links", "media_previews", "note_library", "warm_model_cache",
        "silero_vad", "transcript_batch_edit", "direct_browser_connection"}},
      {"asr_segmentation", "silero-v6.2-pack30-v1"},
      {"media_sources", mediaSources},
      {"limits", {{"max_upload_bytes", 1073741824}, {"max_audio_seconds", 7200}}},
  };
}

}  // namespace vocanta
