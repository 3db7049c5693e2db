#include "client/model_ready.h"

#include <chrono>
#include <thread>

#include "client/user_language.h"

namespace vocanta::client {
namespace {

// The weights of each model at its pinned revision, for showing downloaded bytes.
int64_t modelBytes(const std::string& model) {
  return model == "large-v3" ? int64_t{3087130976} : int64_t{1617824864};
}

const char* kModelChangeWait = "请等待当前转录或模型准备完成后切换。";

}  // namespace

std::string wantedModel(Session& session, const std::string& requested) {
  if (!requested.empty()) return requested;
  nlohmann::json status = session.status();
  if (status.value("model_selection_required", false)) {
    throw ClientFailure(
        "No transcription model is chosen yet. Run again with --model turbo (about 1.6 GB, "
        "faster) or --model large-v3 (about 3.1 GB); the service downloads it once.");
  }
  return status.value("model_id", "turbo");
}

void makeModelReady(Session& session, ProgressLine& progress, const std::string& model) {
  bool requested = false;
  const auto started = std::chrono::steady_clock::now();
  double firstFraction = -1;
  auto firstAt = started;
  const std::string phaseName = "Preparing model " + model;
  while (true) {
    if (interrupted()) throw ClientFailure("Interrupted while the model was being prepared.");
    nlohmann::json status = session.status();
    const std::string phase = status.value("phase", "");
    const bool sameModel =
        status.value("model_id", "") == model && !status.value("model_selection_required", false);
    const bool running = status.value("preparation_running", false);
    if (sameModel && phase == "ready" && status.value("model_resident", false) && !running) {
      progress.end();
      return;
    }
    if (requested && phase == "error") {
      progress.end();
      throw ClientFailure("The model could not be prepared: " +
                          forUser(status.value("message", "")));
    }
    // Switched off meanwhile (by the page): ask again.
    if (requested && phase == "idle" && !running) requested = false;
    if (!requested && !(sameModel && running && phase != "idle")) {
      HttpAnswer answer =
          session.call("POST", "/v1/prepare", nlohmann::json{{"model_id", model}}.dump());
      if (answer.status == 409 && errorMessage(answer) == kModelChangeWait) {
        progress.show(phaseName, "waiting for the service's current work to finish");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
      if (answer.status != 200 && answer.status != 202) {
        progress.end();
        throw Refusal(answer.status, errorMessage(answer));
      }
      requested = true;
      continue;
    }
    requested = true;
    const double fraction = status.value("progress", 0.0);
    if (phase == "downloading") {
      const int64_t total = modelBytes(model);
      const auto now = std::chrono::steady_clock::now();
      if (firstFraction < 0) {
        firstFraction = fraction;
        firstAt = now;
      }
      const double seconds = std::chrono::duration<double>(now - firstAt).count();
      std::string detail = std::to_string(static_cast<int>(fraction * 100)) + "% (about " +
                           formatBytes(static_cast<int64_t>(fraction * total)) + " of " +
                           formatBytes(total);
      if (seconds > 1 && fraction > firstFraction) {
        const double rate = (fraction - firstFraction) * total / seconds;
        detail += ", " + formatBytes(static_cast<int64_t>(rate)) + "/s, " +
                  formatDuration((1 - fraction) * total / rate) + " left";
      }
      progress.show("Downloading model " + model, detail + ")", false, fraction);
    } else {
      progress.show(phaseName, "loading (" +
                                   formatDuration(std::chrono::duration<double>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count()) +
                                   ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace vocanta::client
