// The local mode's recognizer: POST "/v1/prepare" finds, downloads, validates and loads the
// chosen model in a preparation task; POST "/v1/suspend" switches the mode off; a suspended
// model is released after the idle retention or under memory pressure.
//
// Everything here runs on the core's strand. The blocking parts of a preparation (download,
// hashing, the recognizer load and unload) run in the worker pool and resume on the strand,
// after which the task checks that it is still current: its generation is the core's and no
// suspend cancelled it.
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "base/failure_text.h"
#include "base/local_failure.h"
#include "core/local_core.h"
#include "models/model_download.h"
#include "models/model_files.h"
#include "models/model_validation.h"
#include "platform/crypto/random.h"
#include "platform/os/device_compatibility.h"
#include "platform/os/elapsed.h"

namespace vocanta {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnsupportedModel = "请选择支持的本地转录模型。";
constexpr const char* kSwitchWhileBusy = "请等待当前转录或模型准备完成后切换。";
constexpr const char* kSuspendWhileTranscribing = "请等待当前本地转录完成后关闭本地模式。";
constexpr const char* kPreparationFailed = "模型准备失败，请检查网络与磁盘空间后重试。";

}  // namespace

bool LocalCore::modelCached(const std::string& raw) const {
  assertOnStrand();
  std::optional<LocalTranscriptionModel> model = models::modelFromRawValue(raw);
  if (!model) return false;
  try {
    DigestTable digests = models::ModelEnvironment::fromProcess().expectedDigests(*model);
    return models::cachedFolder(*model, options_.root, digests).has_value();
  } catch (const std::exception&) {
    return false;  // an unusable digest file: no copy can be proven complete
  }
}

asio::awaitable<LocalResponse> LocalCore::prepare(const LocalRequest& request) {
  assertOnStrand();
  DeviceCompatibility device = DeviceCompatibility::current();
  if (!device.issues().empty()) throw LocalFailure(422, device.message());

  nlohmann::json body = nlohmann::json::object();
  if (!request.body.empty()) body = request.json();

  bool modelChange = false;
  if (auto id = body.find("model_id"); id != body.end()) {
    std::optional<LocalTranscriptionModel> requested;
    if (id->is_string()) requested = models::modelFromRawValue(id->get<std::string>());
    if (!requested) throw LocalFailure(400, kUnsupportedModel);
    modelChange = *requested != model_.selectedModel.value_or(LocalTranscriptionModel::turbo);
    if (modelChange && (transcription_.processing || model_.preparation)) {
      throw LocalFailure(409, kSwitchWhileBusy);
    }
    if (model_.selectedModel != requested) {
      models::writeSelection(options_.root, *requested);
      model_.selectedModel = requested;
    }
  }

  if (model_.idleRelease) {
    model_.idleRelease->cancel();
    model_.idleRelease.reset();
  }
  model_.preparationRequested = true;
  if (model_.preparation) model_.preparation->discardWhenSuspended = false;

  if (!model_.preparation) {
    if (!model_.engine || modelChange) {
      startPreparation();
      co_return LocalResponse::json(status(), 202);
    }
    // The chosen model is resident: reuse it as it is.
    model_.generation = crypto::randomUUID();
    model_.phase = ModelPhase::ready;
    model_.progress = 1;
    model_.message.reset();
    model_.preparationMetrics = {
        {"source", "memory"}, {"validation_ms", 0}, {"model_load_ms", 0}, {"total_ms", 0}};
    co_return LocalResponse::json(status(), 200);
  }
  // A preparation is running, possibly one that outlived a suspend: it goes on.
  if (model_.phase == ModelPhase::idle) {
    model_.phase = ModelPhase::loading;
    model_.message.reset();
  }
  co_return LocalResponse::json(status(), 202);
}

asio::awaitable<LocalResponse> LocalCore::suspend(const LocalRequest&) {
  assertOnStrand();
  if (transcription_.processing) throw LocalFailure(409, kSuspendWhileTranscribing);
  model_.preparationRequested = false;
  // The recognizer load is never cancelled; it finishes and its result is kept or discarded.
  if (model_.preparation && !model_.preparation->loading) {
    model_.preparation->cancellation.request_stop();
  }
  if (!model_.preparation) model_.generation = crypto::randomUUID();
  model_.phase = ModelPhase::idle;
  model_.progress = 0;
  model_.message.reset();
  if (model_.idleRelease) {
    model_.idleRelease->cancel();
    model_.idleRelease.reset();
  }
  if (model_.engine) scheduleModelRelease();
  co_return LocalResponse::json(status(), 200);
}

void LocalCore::startPreparation() {
  assertOnStrand();
  std::string generation = crypto::randomUUID();
  model_.generation = generation;
  model_.phase = ModelPhase::loading;
  model_.message.reset();
  model_.progress = 0;
  model_.preparationMetrics = nlohmann::json::object();
  const std::stop_source cancellation = model_.preparation.emplace().cancellation;
  // Posted, so that the request that started it answers with the state above first.
  asio::post(strand_, [self = shared_from_this(), generation, cancellation] {
    asio::co_spawn(
        self->strand_,
        [self, generation, cancellation]() -> asio::awaitable<void> {
          co_await self->runPreparation(generation, cancellation.get_token());
        },
        [](std::exception_ptr) {
          // runPreparation records every failure itself and never throws.
        });
  });
}

asio::awaitable<void> LocalCore::runPreparation(std::string g, std::stop_token cancellation) {
  assertOnStrand();
  auto current = [this, g, cancellation] {
    return model_.generation == g && !cancellation.stop_requested();
  };

  auto steps = [this, g, cancellation, current]() -> asio::awaitable<void> {
    const Clock::time_point started = Clock::now();
    const LocalTranscriptionModel model =
        model_.selectedModel.value_or(LocalTranscriptionModel::turbo);

    // A model change: the old recognizer goes first.
    if (model_.engine) {
      std::shared_ptr<whisper::Recognizer> old = std::move(model_.engine);
      model_.engine.reset();
      auto unload = [old] { old->unload(); };
      auto running = offload(std::move(unload));
      co_await std::move(running);
    }
    if (!current()) co_return;

    const models::ModelEnvironment environment = models::ModelEnvironment::fromProcess();
    const DigestTable digests = environment.expectedDigests(model);
    fs::path folder;
    if (environment.modelFolder) {
      folder = *environment.modelFolder;
    } else if (auto cached = models::cachedFolder(model, options_.root, digests)) {
      folder = *cached;
    } else {
      model_.phase = ModelPhase::downloading;
      models::ModelDownloadOptions download;
      download.root = options_.root;
      download.stop = cancellation;
      download.waitBeforeRetry = options_.environment.waitBeforeDownloadRetry;
      download.progress = [weak = weak_from_this(), g](double value) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->strand_, [weak, g, value] {
          auto core = weak.lock();
          if (!core) return;
          // Late values (after a suspend or another preparation started) change nothing.
          if (core->model_.generation == g && core->model_.phase == ModelPhase::downloading) {
            core->model_.progress = value;
          }
        });
      };
      auto fetch = [model, download = std::move(download)] {
        return models::downloadModel(model, download);
      };
      auto running = offload(std::move(fetch));
      folder = co_await std::move(running);
    }
    if (!current()) co_return;

    // Validation: the stamp pass and the cache check here, the hash pass in the worker pool.
    const Clock::time_point validationStarted = Clock::now();
    models::StampedModel stamped = models::stampModelFiles(folder, digests);
    bool validationCached =
        models::isValidatedAlready(model_.validatedFiles, model, stamped.stamps);
    if (!validationCached) {
      auto hashed = model_.validationHashedBytes;
      hashed->store(0);
      auto hash = [&stamped, hashed] {
        const models::FileCheck* file = nullptr;
        uint64_t before = 0;
        models::hashModelFiles(stamped, [&](const models::FileCheck& now, uint64_t fileBytes) {
          if (&now != file) file = &now, before = 0;  // each file counts from zero
          hashed->fetch_add(fileBytes - before);
          before = fileBytes;
        });
      };
      auto running = offload(std::move(hash));
      co_await std::move(running);
      // The files are proven as stamped, whether or not this task is still wanted.
      models::rememberValidated(model_.validatedFiles, model, stamped.stamps);
    }
    const int64_t validationMs = os::millisecondsSince(validationStarted);
    if (!current()) co_return;

    if (!environment.modelFolder) models::recordValidatedFolder(options_.root, model, folder);

    model_.phase = ModelPhase::loading;
    model_.progress = 1;
    if (model_.preparation) model_.preparation->loading = true;
    const Clock::time_point loadStarted = Clock::now();
    auto load = [loader = options_.environment.loadRecognizer, folder] { return loader(folder); };
    auto running = offload(std::move(load));
    std::shared_ptr<whisper::Recognizer> loaded = co_await std::move(running);
    const int64_t loadMs = os::millisecondsSince(loadStarted);
    const int64_t totalMs = os::millisecondsSince(started);
    if (!current()) {
      auto unload = [loaded] { loaded->unload(); };
      auto running = offload(std::move(unload));
      co_await std::move(running);
      co_return;
    }
    nlohmann::json metrics = {{"source", "disk"},
                              {"validation_cached", validationCached},
                              {"validation_ms", validationMs},
                              {"model_load_ms", loadMs},
                              {"total_ms", totalMs}};
    co_await acceptPreparedModel(std::move(loaded), std::move(metrics), g, cancellation);
  };

  std::exception_ptr failure;
  try {
    co_await steps();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && model_.generation == g && model_.preparationRequested &&
      !cancellation.stop_requested()) {
    model_.phase = ModelPhase::error;
    model_.message = failureText(failure, kPreparationFailed, FailureWording::genericThenDescribed);
  }

  // Epilogue, on every path.
  if (model_.generation == g) {
    model_.preparation.reset();
    // Asked for again after a suspend cancelled this task: start afresh.
    if (model_.preparationRequested && !model_.engine && model_.phase != ModelPhase::error) {
      startPreparation();
    }
  }
}

asio::awaitable<void> LocalCore::acceptPreparedModel(std::shared_ptr<whisper::Recognizer> current,
                                                     nlohmann::json metrics, std::string g,
                                                     std::stop_token cancellation) {
  assertOnStrand();
  auto unload = [current] { current->unload(); };
  if (model_.generation != g || cancellation.stop_requested()) {
    auto running = offload(std::move(unload));
    co_await std::move(running);
    co_return;
  }
  model_.preparationMetrics = std::move(metrics);
  const bool discard = model_.preparation && model_.preparation->discardWhenSuspended;
  if (model_.preparationRequested || !discard) {
    model_.preparation.reset();
    model_.engine = std::move(current);
    if (model_.preparationRequested) {
      model_.phase = ModelPhase::ready;
      model_.progress = 1;
    } else {
      model_.phase = ModelPhase::idle;
      model_.progress = 0;
      scheduleModelRelease();
    }
    co_return;
  }
  // Switched off and released meanwhile: the new recognizer is not wanted.
  auto running = offload(std::move(unload));
  co_await std::move(running);
}

void LocalCore::scheduleModelRelease() {
  assertOnStrand();
  if (model_.idleRelease) model_.idleRelease->cancel();
  std::string expected = model_.generation;
  std::shared_ptr<CoreTimer> timer = options_.environment.timers(strand_);
  model_.idleRelease = timer;
  auto release = [weak = weak_from_this(), timer, expected](const std::error_code& error) {
    if (error) return;
    auto core = weak.lock();
    if (!core) return;
    // A timer cancelled after it expired but before this ran is no longer the armed one.
    if (core->model_.idleRelease != timer) return;
    core->releaseSuspendedModel(expected);
  };
  timer->wait(options_.idleRetention, std::move(release));
}

void LocalCore::releaseSuspendedModel(std::optional<std::string> expected) {
  assertOnStrand();
  if (model_.phase != ModelPhase::idle || transcription_.processing) return;
  if (expected && *expected != model_.generation) return;
  if (model_.idleRelease) {
    model_.idleRelease->cancel();
    model_.idleRelease.reset();
  }
  if (model_.preparation) model_.preparation->discardWhenSuspended = true;
  std::shared_ptr<whisper::Recognizer> engine = std::move(model_.engine);
  model_.engine.reset();
  // Freeing the weights takes a moment; the core does not wait for it.
  if (engine) asio::post(workers_, [engine] { engine->unload(); });
}

}  // namespace vocanta
