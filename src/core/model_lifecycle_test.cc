// The local mode's recognizer through the running service: preparation from a fake model hub
// (download, validation, load), reuse of a resident model, suspension during each stage, the
// idle release, failures and retries, and model changes. A small generated checkpoint in the
// real file formats is served, so every load is a real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/data_root_files.h"
#include "core/local_core.h"
#include "core/testing/core_peer.h"
#include "core/testing/in_process_service.h"
#include "core/testing/manual_clock.h"
#include "models/model_catalog.h"
#include "models/model_files.h"
#include "models/model_messages.h"
#include "platform/crypto/sha256.h"
#include "platform/hub/testing/fake_hub.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/files.h"
#include "testing/testing.h"

namespace vocanta {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpResponse;

namespace {

// The service's own wording, so it has to match byte for byte. Tests compare it joined with
// kDigestMismatch, or as the start of a longer message when the rest comes from the hub's failure.
constexpr const char* kPreparationFailed = "模型准备失败，请检查网络与磁盘空间后重试。";
constexpr const char* kSwitchWhileBusy = "请等待当前转录或模型准备完成后切换。";
constexpr const char* kSuspendWhileTranscribing = "请等待当前本地转录完成后关闭本地模式。";
// Only put into the transcription slot to make it look taken; no note with this id is created.
constexpr const char* kNote = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
// How long a suspended model stays resident: the service's own setting, waited out on the
// core's test clock.
constexpr std::chrono::seconds kIdleRetention{900};

using testing::readFile;
using testing::writeFile;

// Lets a test hold the recognizer load until it opens the gate.
struct LoadGate {
  std::promise<void> open;
  // Initialized from `open`, so `open` has to stay declared before it. A shared future lets
  // several loads wait on one gate, and once the gate is open later loads pass straight through.
  // The promise can be set only once.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> waiting{0};
  // A second owner besides the service. It lets a test ask loaded() after the service has let go,
  // which shows that the weights were unloaded and not just that a pointer was dropped.
  std::shared_ptr<whisper::Recognizer> last;  // the recognizer of the latest load
  std::mutex mutex;

  // Copies the pointer under the mutex because a load may be storing it on another thread. Null
  // until a gated load has finished.
  std::shared_ptr<whisper::Recognizer> latest() {
    std::lock_guard lock(mutex);
    return last;
  }
};

}  // namespace

// Gives each test its own data root, hub and service. A test first sets up the digests,
// environment and hub faults, then calls start(), drives the service over HTTP and polls the
// status document. Core state that HTTP does not show is reached through onCore().
class ModelLifecycleTest : public ::testing::Test {
 protected:
  // The generated checkpoint's files, written once for all tests.
  static void SetUpTestSuite() {
    testing::TempDir folder;
    whisper::synthetic::writeCheckpoint(folder.path() / "checkpoint",
                                        whisper::synthetic::tinyConfig(), whisper::DType::kF16, 7);
    // Held by a static pointer because the suite's setup is static. The contents are kept in
    // memory, so the temporary folder is not needed after this function.
    checkpoint_ = new std::map<std::string, std::string>;
    for (const auto& entry : fs::directory_iterator(folder.path() / "checkpoint")) {
      (*checkpoint_)[entry.path().filename().string()] = readFile(entry.path());
    }
  }
  static void TearDownTestSuite() {
    delete checkpoint_;
    checkpoint_ = nullptr;
  }

  void SetUp() override {
    hub_ = std::make_unique<hub::testing::FakeHub>();
    // Every model gets the same files under its own repository and revision, so one digest entry
    // fits whichever model a test chooses.
    for (auto model : models::kAllModels) {
      hub_->addFiles(std::string(models::tokenizerRepository(model)),
                     std::string(models::tokenizerRevision(model)), *checkpoint_);
    }
    const std::string& weights = checkpoint_->at("model.safetensors");
    // Tests stall or cut the transfer at half this size. Above 4096 bytes, at least 2048 have been
    // sent by then, so the partial file is never trivially empty.
    ASSERT_GT(weights.size(), 4096u);
    // The default digest is the right one. A test that wants validation to fail overwrites the
    // file afterwards.
    writeDigests(crypto::hexLower(crypto::sha256(weights)));
    ::setenv("HF_ENDPOINT", hub_->endpoint().c_str(), 1);
    ::setenv("QUENLO_MODEL_DIGESTS", digestFile().c_str(), 1);
    ::unsetenv("QUENLO_MODEL_FOLDER");
  }

  void TearDown() override {
    // A stalled transfer must not keep the worker pool from stopping.
    if (hub_) hub_->releaseStalls();
    if (service_) {
      // Suspending cancels a download, but a load runs to its end, so the wait below is needed
      // before the service is destroyed. A refused suspend is not checked here.
      send("POST", "/v1/suspend");
      waitFor([](const json& s) { return !s["preparation_running"].get<bool>(); });
    }
    // The service goes before the hub it downloads from, and while the fixture is still whole,
    // because its callbacks capture `this`.
    service_.reset();
    hub_.reset();
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("QUENLO_MODEL_DIGESTS");
    ::unsetenv("QUENLO_MODEL_FOLDER");
  }

  fs::path digestFile() const { return digests_.path() / "digests.json"; }
  // Writes an object with a single entry, file name to hex digest. It may also be called while the
  // service runs: the next validation picks up the new value.
  void writeDigests(const std::string& weightsDigest) {
    writeFile(digestFile(), json{{"model.safetensors", weightsDigest}}.dump());
  }

  // Call this after the digests and environment variables of the test are in place. The members
  // used by send(), status() and onCore() exist only from here on.
  void start() {
    testing::InProcessService::Options options;
    options.core.root = root_.path();
    options.core.idleRetention = kIdleRetention;
    // Retention timers follow the manual clock, so the 900 seconds pass only when a test advances
    // it.
    options.core.environment.timers = testing::ManualClock::timers();
    // Records the wait and returns at once, so retries cost no real time and the back-off can
    // still be checked.
    options.core.environment.waitBeforeDownloadRetry = [this](std::chrono::seconds wait) {
      std::lock_guard lock(retryWaitsMutex_);
      retryWaits_.push_back(wait);
    };
    options.core.environment.loadRecognizer = [this](const fs::path& folder) {
      return load(folder);
    };
    service_ = std::make_unique<testing::InProcessService>(options);
    token_ = service_->pair();
  }

  // Holds every recognizer load from now on until the gate opens.
  std::shared_ptr<LoadGate> gateLoads() {
    // A test that takes a gate has to open it before it ends: a held load waits without a timeout,
    // and TearDown waits for the preparation to finish.
    auto gate = std::make_shared<LoadGate>();
    std::lock_guard lock(gateMutex_);
    gate_ = gate;
    return gate;
  }
  // The service's recognizer loader: the product's, or behind the gate once there is one.
  std::shared_ptr<whisper::Recognizer> load(const fs::path& folder) {
    // The pointer is copied under the lock and the wait happens outside it. Waiting with
    // gateMutex_ held would block gateLoads() for as long as the gate is closed.
    std::shared_ptr<LoadGate> gate;
    {
      std::lock_guard lock(gateMutex_);
      gate = gate_;
    }
    if (!gate) return loadRecognizerFromFolder(folder);
    ++gate->waiting;
    gate->opened.wait();
    // Loading starts only after the gate opens, so while a test holds the gate this load has no
    // recognizer to hand over.
    std::shared_ptr<whisper::Recognizer> loaded = whisper::Recognizer::load(folder, 1);
    std::lock_guard lock(gate->mutex);
    // Stored before returning, so once the status reports the model as resident, latest() already
    // gives this recognizer.
    gate->last = loaded;
    return loaded;
  }

  HttpResponse send(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return testing::pairedExchange(service_->port(), token_, method, path, body);
  }
  HttpResponse prepare(const std::string& body = "") { return send("POST", "/v1/prepare", body); }

  json status() {
    HttpResponse response = send("GET", "/v1/status");
    // A non-fatal check, so parsing still goes ahead. A body that is not JSON then throws, which
    // also fails the test.
    EXPECT_EQ(response.status, 200) << response.raw;
    return json::parse(response.body);
  }

  // Polls the status document until `done` holds; every document seen is kept in `seen_`.
  json waitFor(const std::function<bool(const json&)>& done,
               std::chrono::seconds timeout = std::chrono::seconds(30)) {
    json current;
    // This samples the state, so a phase shorter than the polling interval can be missed. Tests
    // that must see a phase hold it with a stalled transfer or a load gate.
    const bool held = testing::waitUntil(
        [&] {
          current = status();
          seen_.push_back(current);
          return done(current);
        },
        timeout);
    // A timeout marks the test as failed but does not stop it. The caller gets the last document
    // and its own checks run on that.
    if (!held) ADD_FAILURE() << "timed out; last status: " << current.dump();
    return current;
  }
  static bool phaseIs(const json& s, const std::string& phase) { return s["phase"] == phase; }
  json waitForPhase(const std::string& phase) {
    return waitFor([&](const json& s) { return phaseIs(s, phase); });
  }
  json prepareUntilReady(const std::string& body = "") {
    HttpResponse response = prepare(body);
    // Expects 202, so this helper is for preparations that have work to do. With a resident model
    // in use the service answers 200 instead.
    EXPECT_EQ(response.status, 202) << response.raw;
    // Stops on "error" too, so a failed preparation is reported at once and not after the 30
    // second timeout. Callers have to check which phase they got.
    return waitFor([](const json& s) { return s["phase"] == "ready" || s["phase"] == "error"; });
  }

  // Core state, read or changed on the strand.
  ModelState& model() { return testing::CorePeer::model(service_->core()); }
  TranscriptionState& transcription() { return testing::CorePeer::transcription(service_->core()); }
  std::string generation() {
    // The lambda returns a copy made on the strand, so the test can compare it later while the
    // core moves on.
    return service_->onCore([&] { return model().generation; });
  }

  // Starts the service on a variant folder outside the data root (the model folder override)
  // whose weight file is `size` sparse zero bytes that fail the digest check. Returns the
  // count of bytes the validation has hashed.
  std::shared_ptr<std::atomic<uint64_t>> startWithUnmatchedSparseWeights(uint64_t size) {
    // Placed under digests_ because root_ is the data root and the override has to lie outside it.
    fs::path folder = digests_.path() / "override";
    fs::create_directories(folder);
    int fd = ::open((folder / "model.safetensors").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Growing the empty file this way sets its length without writing data. Hundreds of megabytes
    // can be hashed while hardly any disk space is used where the file system supports sparse
    // files.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    ::setenv("QUENLO_MODEL_FOLDER", folder.c_str(), 1);
    // Well formed, with 64 hex digits, so validation has to hash the whole file before it can
    // reject it. This and the folder variable are set before start().
    writeDigests(std::string(64, '0'));
    start();
    // The pointer is fetched on the strand, but the counter is atomic, so the test thread can read
    // it while hashing goes on.
    return service_->onCore([&] { return model().validationHashedBytes; });
  }

  std::vector<std::chrono::seconds> retryWaits() {
    std::lock_guard lock(retryWaitsMutex_);
    return retryWaits_;
  }

  // File name to content. Filled once before the first test and only read after that.
  static std::map<std::string, std::string>* checkpoint_;
  testing::TempDir root_;
  // Separate from root_, so the digest file and override folders never show up in the service's
  // data root.
  testing::TempDir digests_;
  std::unique_ptr<hub::testing::FakeHub> hub_;
  std::unique_ptr<testing::InProcessService> service_;
  std::string token_;
  // Collected over the whole test, across several waitFor() calls, and touched only by the test
  // thread.
  std::vector<json> seen_;
  // Needed because the wait callback runs inside the service while the test reads the list.
  std::mutex retryWaitsMutex_;
  std::vector<std::chrono::seconds> retryWaits_;  // the download's waits between attempts
  std::mutex gateMutex_;
  std::shared_ptr<LoadGate> gate_;  // holds the recognizer loads, once set
};
std::map<std::string, std::string>* ModelLifecycleTest::checkpoint_ = nullptr;

namespace {

// Phases in the order they were seen, repeats folded.
std::vector<std::string> phaseRun(const std::vector<json>& documents) {
  std::vector<std::string> run;
  for (const json& s : documents) {
    // Compares with the last entry only, so a phase that comes back later is listed again:
    // loading, loading, downloading, loading gives loading, downloading, loading. The empty check
    // comes first because back() needs an element.
    if (run.empty() || run.back() != s["phase"]) run.push_back(s["phase"]);
  }
  return run;
}

}  // namespace

TEST_F(ModelLifecycleTest, DownloadsValidatesLoadsThenReusesTheResidentModel) {
  start();
  const uint64_t weightBytes = checkpoint_->at("model.safetensors").size();
  // Stopping halfway holds the service in "downloading" long enough for polling to see it. The
  // gate below does the same for the load.
  hub_->stallNextTransfer(weightBytes / 2);
  auto gate = gateLoads();

  HttpResponse response = prepare();
  ASSERT_EQ(response.status, 202) << response.raw;
  // The answer to the POST is the first document of the run. Polling alone could miss this short
  // "loading" phase before the download.
  seen_.push_back(json::parse(response.body));
  EXPECT_EQ(seen_.back()["phase"], "loading");
  EXPECT_EQ(seen_.back()["progress"], 0);
  EXPECT_EQ(seen_.back()["preparation_running"], true);
  // Without a model_id the choice stays absent.
  EXPECT_EQ(seen_.back()["model_selection_required"], true);
  EXPECT_FALSE(fs::exists(root_.path() / data_root::kModelSelection));

  json downloading =
      waitFor([&](const json& s) { return phaseIs(s, "downloading") && hub_->stalled(); });
  EXPECT_LT(downloading["progress"].get<double>(), 0.96);
  hub_->releaseStalls();
  // "loading" occurs twice in this run. Progress 1 tells the held load after the download from the
  // opening phase at progress 0.
  json loading = waitFor([](const json& s) { return phaseIs(s, "loading") && s["progress"] == 1; });
  EXPECT_EQ(loading["model_resident"], false);
  EXPECT_EQ(loading["preparation_running"], true);
  gate->open.set_value();
  json ready = waitForPhase("ready");

  EXPECT_EQ(phaseRun(seen_),
            (std::vector<std::string>{"loading", "downloading", "loading", "ready"}));
  // Progress may not fall anywhere in the run, including where one phase gives way to the next.
  double previous = 0;
  for (const json& s : seen_) {
    EXPECT_GE(s["progress"].get<double>(), previous) << s.dump();
    previous = s["progress"].get<double>();
  }
  EXPECT_EQ(ready["progress"], 1);
  EXPECT_EQ(ready["message"], "");
  EXPECT_EQ(ready["model_resident"], true);
  EXPECT_EQ(ready["preparation_running"], false);
  EXPECT_EQ(ready["model_options"][0], (json{{"id", "turbo"}, {"cached", true}}));
  // The hub serves this model as well, but only the variant that was prepared counts as cached.
  EXPECT_EQ(ready["model_options"][1], (json{{"id", "large-v3"}, {"cached", false}}));
  const json& metrics = ready["preparation"];
  EXPECT_EQ(metrics["source"], "disk");
  EXPECT_EQ(metrics["validation_cached"], false);
  for (const char* key : {"validation_ms", "model_load_ms", "total_ms"}) {
    EXPECT_TRUE(metrics[key].is_number_integer()) << key;
  }
  EXPECT_GE(metrics["total_ms"].get<int64_t>(), metrics["model_load_ms"].get<int64_t>());

  // The validated folder is remembered, without a trailing newline.
  const fs::path variant =
      models::defaultVariantFolder(root_.path(), LocalTranscriptionModel::turbo);
  EXPECT_EQ(readFile(root_.path() / "whisperkit-1.0-model-path.txt"), variant.string());
  for (const char* name : {"model.safetensors", "tokenizer.json", "vocab.json", "config.json"}) {
    EXPECT_EQ(readFile(variant / name), checkpoint_->at(name)) << name;
  }

  // The resident model is reused at once, each time under a new generation.
  for (int i = 0; i < 2; ++i) {
    std::string before = generation();
    HttpResponse again = prepare();
    ASSERT_EQ(again.status, 200) << again.raw;
    json body = json::parse(again.body);
    EXPECT_EQ(body["phase"], "ready");
    // Nothing is validated or loaded on reuse, so the metrics are replaced by zeros and do not
    // repeat those of the first preparation.
    EXPECT_EQ(
        body["preparation"],
        (json{{"source", "memory"}, {"validation_ms", 0}, {"model_load_ms", 0}, {"total_ms", 0}}));
    EXPECT_NE(generation(), before);
  }
  // Memory pressure leaves a model in use alone.
  service_->core().releaseSuspendedModelAsync();
  EXPECT_EQ(status()["model_resident"], true);
}

TEST_F(ModelLifecycleTest, ASecondPreparationAfterReleaseUsesTheStampCache) {
  start();
  ASSERT_EQ(prepareUntilReady()["phase"], "ready");
  HttpResponse off = send("POST", "/v1/suspend");
  ASSERT_EQ(off.status, 200);
  json suspended = json::parse(off.body);
  EXPECT_EQ(suspended["phase"], "idle");
  EXPECT_EQ(suspended["progress"], 0);
  // Suspending resets phase and progress at once, while the model itself stays in memory for the
  // retention time.
  EXPECT_EQ(suspended["model_resident"], true);
  // Released after the idle retention.
  testing::ManualClock::advance(kIdleRetention);
  waitFor([](const json& s) { return !s["model_resident"].get<bool>(); });
  size_t requestsBefore = hub_->requests().size();

  json ready = prepareUntilReady();
  ASSERT_EQ(ready["phase"], "ready") << ready.dump();
  EXPECT_EQ(ready["preparation"]["source"], "disk");
  // The model had to be loaded from disk again, but its files had already passed validation and
  // that result was reused.
  EXPECT_EQ(ready["preparation"]["validation_cached"], true);
  EXPECT_EQ(hub_->requests().size(), requestsBefore) << "the local copy needs no download";
}

TEST_F(ModelLifecycleTest, SuspendDuringTheDownloadCancelsItQuietly) {
  start();
  hub_->stallNextTransfer(checkpoint_->at("model.safetensors").size() / 2);
  ASSERT_EQ(prepare().status, 202);
  waitFor([&](const json& s) { return phaseIs(s, "downloading") && hub_->stalled(); });
  const std::string generationDuringDownload = generation();

  HttpResponse off = send("POST", "/v1/suspend");
  ASSERT_EQ(off.status, 200) << off.raw;
  json body = json::parse(off.body);
  EXPECT_EQ(body["phase"], "idle");
  EXPECT_EQ(body["progress"], 0);

  // The cancelled task ends without a word; progress that arrives late changes nothing.
  json after = waitFor([](const json& s) { return !s["preparation_running"].get<bool>(); });
  hub_->releaseStalls();
  // That nothing happens cannot be polled for, so the test allows a fixed time for late bytes and
  // progress to reach the service before it looks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  after = status();
  EXPECT_EQ(after["phase"], "idle");
  EXPECT_EQ(after["progress"], 0);
  EXPECT_EQ(after["message"], "");
  EXPECT_EQ(after["model_resident"], false);
  EXPECT_EQ(after["preparation_running"], false);
  EXPECT_EQ(generation(), generationDuringDownload) << "no new preparation was started";

  // Switched on again: the partial file is resumed.
  json ready = prepareUntilReady();
  // Reaching "ready" also shows that the resumed file is whole, since its digest covers both the
  // part from before the suspend and the rest.
  EXPECT_EQ(ready["phase"], "ready") << ready.dump();
}

TEST_F(ModelLifecycleTest, SuspendDuringTheLoadKeepsTheModelUntilTheRetentionEnds) {
  start();
  auto gate = gateLoads();
  ASSERT_EQ(prepare().status, 202);
  waitFor([&](const json& s) { return phaseIs(s, "loading") && s["progress"] == 1; });

  HttpResponse off = send("POST", "/v1/suspend");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(json::parse(off.body)["phase"], "idle");
  EXPECT_EQ(json::parse(off.body)["preparation_running"], true) << "the load is not cancelled";
  gate->open.set_value();

  json resident = waitFor([](const json& s) { return s["model_resident"].get<bool>(); });
  EXPECT_EQ(resident["phase"], "idle");
  EXPECT_EQ(resident["progress"], 0);
  EXPECT_EQ(resident["preparation"]["source"], "disk");
  EXPECT_EQ(status()["preparation_running"], false);
  std::shared_ptr<whisper::Recognizer> loaded = gate->latest();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->loaded());

  // 899 of the 900 seconds pass here and no timer may fire. The single second added below reaches
  // the limit exactly.
  EXPECT_EQ(testing::ManualClock::advance(kIdleRetention - std::chrono::seconds(1)), 0u)
      << "a timer fell due before the retention ended";
  EXPECT_EQ(status()["model_resident"], true) << "released before the retention ended";
  testing::ManualClock::advance(std::chrono::seconds(1));
  json released = waitFor([](const json& s) { return !s["model_resident"].get<bool>(); });
  EXPECT_EQ(released["phase"], "idle");
  // The test still holds a reference, so this passes only if the service unloads the recognizer
  // explicitly. The short wait allows for weights that are freed just after the status changes.
  EXPECT_TRUE(testing::waitUntil([&] { return !loaded->loaded(); }, std::chrono::seconds(2)))
      << "the released recognizer frees its weights";
}

TEST_F(ModelLifecycleTest, SwitchedBackOnDuringTheLoadEndsReady) {
  start();
  auto gate = gateLoads();
  ASSERT_EQ(prepare().status, 202);
  waitFor([&](const json& s) { return phaseIs(s, "loading") && s["progress"] == 1; });
  ASSERT_EQ(send("POST", "/v1/suspend").status, 200);
  HttpResponse on = prepare();
  // The held load is still running, so the answer is 202 and the service picks that load up again.
  // Without this second prepare the phase would have stayed idle.
  ASSERT_EQ(on.status, 202) << on.raw;
  EXPECT_EQ(json::parse(on.body)["phase"], "loading");
  gate->open.set_value();
  json ready = waitForPhase("ready");
  EXPECT_EQ(ready["model_resident"], true);
  EXPECT_EQ(ready["preparation_running"], false);
}

TEST_F(ModelLifecycleTest, MemoryPressureDuringASuspendedLoadDiscardsTheResult) {
  start();
  auto gate = gateLoads();
  ASSERT_EQ(prepare().status, 202);
  waitFor([&](const json& s) { return phaseIs(s, "loading") && s["progress"] == 1; });
  ASSERT_EQ(send("POST", "/v1/suspend").status, 200);
  // Sent while the gate is closed, so there is no model to release yet. The request has to be
  // remembered and applied to the result once the load finishes.
  service_->core().releaseSuspendedModelAsync();
  gate->open.set_value();

  json done = waitFor([](const json& s) { return !s["preparation_running"].get<bool>(); });
  EXPECT_EQ(done["phase"], "idle");
  EXPECT_EQ(done["model_resident"], false);
  std::shared_ptr<whisper::Recognizer> loaded = gate->latest();
  ASSERT_TRUE(loaded);
  // Checked without waiting, so the discarded recognizer has to be unloaded before
  // preparation_running turns false.
  EXPECT_FALSE(loaded->loaded());
}

TEST_F(ModelLifecycleTest, OnlyTheLastSuspendsTimerReleases) {
  using std::chrono::seconds;
  start();
  ASSERT_EQ(prepareUntilReady()["phase"], "ready");
  ASSERT_EQ(send("POST", "/v1/suspend").status, 200);
  testing::ManualClock::advance(seconds(300));
  // 200 and not 202, because the suspended model is still resident.
  ASSERT_EQ(prepare().status, 200);  // cancels the first timer
  ASSERT_EQ(send("POST", "/v1/suspend").status, 200);
  // The first timer would have fired by now; the second is due 200 s later.
  EXPECT_EQ(testing::ManualClock::advance(kIdleRetention - seconds(200)), 0u)
      << "the cancelled timer still fired";
  EXPECT_EQ(status()["model_resident"], true);
  testing::ManualClock::advance(seconds(200));
  waitFor([](const json& s) { return !s["model_resident"].get<bool>(); });
}

TEST_F(ModelLifecycleTest, AWrongDigestEndsInAnErrorAndTheNextPrepareStartsAfresh) {
  writeDigests(std::string(64, 'a'));
  start();
  json failed = prepareUntilReady();
  ASSERT_EQ(failed["phase"], "error");
  EXPECT_EQ(failed["message"], std::string(kPreparationFailed) + models::kDigestMismatch);
  EXPECT_EQ(failed["model_resident"], false);
  EXPECT_EQ(failed["preparation_running"], false);
  // The folder is remembered only after validation succeeds, so a failed one leaves no path
  // behind.
  EXPECT_FALSE(fs::exists(root_.path() / "whisperkit-1.0-model-path.txt"));

  // The files are downloaded but fail again; with the right digest they pass.
  EXPECT_EQ(prepareUntilReady()["phase"], "error");
  // The service keeps running, so this works only because validation reads the digest file again.
  writeDigests(crypto::hexLower(crypto::sha256(checkpoint_->at("model.safetensors"))));
  json ready = prepareUntilReady();
  EXPECT_EQ(ready["phase"], "ready") << ready.dump();
  EXPECT_EQ(ready["message"], "");
}

TEST_F(ModelLifecycleTest, TwoFailedAttemptsThenSuccess) {
  start();
  // Each failed request ends one attempt, so the first two attempts fail and the third finds the
  // hub working.
  hub_->failNextRequests(2, 503);
  json ready = prepareUntilReady();
  EXPECT_EQ(ready["phase"], "ready") << ready.dump();
  std::vector<std::string> phases = phaseRun(seen_);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "downloading"), phases.end());
  EXPECT_EQ(retryWaits(),
            (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
}

TEST_F(ModelLifecycleTest, ACutTransferIsResumed) {
  start();
  const size_t weightBytes = checkpoint_->at("model.safetensors").size();
  hub_->cutNextTransfer(weightBytes / 2);
  json ready = prepareUntilReady();
  EXPECT_EQ(ready["phase"], "ready") << ready.dump();
  bool resumed = false;
  for (const auto& request : hub_->requests()) {
    auto range = request.headers.find("range");
    // An open range that starts above zero is what marks a resumed transfer. If 5000 bytes had
    // arrived, the header would read "bytes=5000-", whereas "bytes=0-" asks for the whole file
    // again and does not count.
    if (request.target.find("model.safetensors") != std::string::npos &&
        range != request.headers.end() && range->second.rfind("bytes=", 0) == 0 &&
        range->second != "bytes=0-") {
      resumed = true;
    }
  }
  EXPECT_TRUE(resumed) << "the second attempt asks for the rest of the file";
  EXPECT_EQ(retryWaits(), std::vector<std::chrono::seconds>{std::chrono::seconds(2)});
}

TEST_F(ModelLifecycleTest, ADownloadThatKeepsFailingShowsTheHubsError) {
  start();
  // Far more failures than three attempts use up, so no attempt can succeed.
  hub_->failNextRequests(100, 500);
  json failed = prepareUntilReady();
  ASSERT_EQ(failed["phase"], "error");
  const std::string message = failed["message"];
  // With a start position of 0, rfind matches only at the beginning, so this is a prefix test. The
  // text after the prefix comes from the failure and is only required to be there.
  EXPECT_EQ(message.rfind(kPreparationFailed, 0), 0u) << message;
  EXPECT_GT(message.size(), std::string(kPreparationFailed).size());
  // Waits lie between attempts, so three attempts give two of them and nothing is waited after the
  // last failure.
  EXPECT_EQ(retryWaits(),
            (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}))
      << "three attempts";
}

TEST_F(ModelLifecycleTest, ModelChoiceChecksAndConflicts) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Ids are matched exactly, including case and the hyphen. An explicit null is refused, unlike a
  // missing model_id, and a body that is not an object gets a different message.
  for (const Case& c : std::vector<Case>{
           {R"({"model_id":"Turbo"})", 400, "请选择支持的本地转录模型。"},
           {R"({"model_id":"large_v3"})", 400, "请选择支持的本地转录模型。"},
           {R"({"model_id":42})", 400, "请选择支持的本地转录模型。"},
           {R"({"model_id":null})", 400, "请选择支持的本地转录模型。"},
           {R"(["turbo"])", 400, "Invalid JSON"},
       }) {
    SCOPED_TRACE(c.body);
    HttpResponse response = prepare(c.body);
    EXPECT_EQ(response.status, c.status) << response.raw;
    EXPECT_EQ(errorMessage(response), c.message);
  }
  EXPECT_EQ(status()["phase"], "idle") << "a refused request changes nothing";
  EXPECT_FALSE(fs::exists(root_.path() / data_root::kModelSelection));

  // Choosing the default model while it is being prepared is no change: the choice is stored.
  hub_->stallNextTransfer(checkpoint_->at("model.safetensors").size() / 2);
  ASSERT_EQ(prepare().status, 202);
  waitFor([&](const json& s) { return phaseIs(s, "downloading") && hub_->stalled(); });
  HttpResponse same = prepare(R"({"model_id":"turbo"})");
  EXPECT_EQ(same.status, 202) << same.raw;
  // Read straight after the response, so the choice has to be on disk before the service answers.
  EXPECT_EQ(readFile(root_.path() / data_root::kModelSelection), "turbo");
  EXPECT_EQ(json::parse(same.body)["model_selection_required"], false);

  // Another model while a preparation runs: refused, the choice kept.
  HttpResponse other = prepare(R"({"model_id":"large-v3"})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(errorMessage(other), kSwitchWhileBusy);
  EXPECT_EQ(readFile(root_.path() / data_root::kModelSelection), "turbo");
  hub_->releaseStalls();
  ASSERT_EQ(waitFor([](const json& s) {
              return s["phase"] != "downloading" && s["phase"] != "loading";
            })["phase"],
            "ready");

  // Another model, or switching off, while a transcription holds the slot: refused.
  service_->onCore([&] {
    // Takes the slot directly on the strand, so the conflict can be tested without recording or
    // transcribing anything.
    transcription().processing = kNote;
    return 0;
  });
  other = prepare(R"({"model_id":"large-v3"})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(errorMessage(other), kSwitchWhileBusy);
  HttpResponse off = send("POST", "/v1/suspend");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(errorMessage(off), kSuspendWhileTranscribing);
  // The same model is still fine.
  EXPECT_EQ(prepare(R"({"model_id":"turbo"})").status, 200);
  service_->onCore([&] {
    // The slot has to be freed again, or the suspend sent by TearDown would be refused with 409 as
    // well.
    transcription().processing.reset();
    return 0;
  });
  EXPECT_EQ(status()["phase"], "ready");
}

TEST_F(ModelLifecycleTest, ChangingTheModelUnloadsTheOldOneFirst) {
  start();
  auto gate = gateLoads();
  // Opened at once, so nothing is held. The gate is used here only because gated loads record
  // their recognizer.
  gate->open.set_value();
  ASSERT_EQ(prepareUntilReady(R"({"model_id":"turbo"})")["phase"], "ready");
  // Taken before the model changes, because the next load overwrites the gate's latest recognizer.
  std::shared_ptr<whisper::Recognizer> turbo = gate->latest();
  ASSERT_EQ(send("POST", "/v1/suspend").status, 200);

  HttpResponse change = prepare(R"({"model_id":"large-v3"})");
  ASSERT_EQ(change.status, 202) << change.raw;
  EXPECT_EQ(readFile(root_.path() / data_root::kModelSelection), "large-v3");
  json ready =
      waitFor([](const json& s) { return s["phase"] == "ready" || s["phase"] == "error"; });
  ASSERT_EQ(ready["phase"], "ready") << ready.dump();
  EXPECT_EQ(ready["model_id"], "large-v3");
  EXPECT_EQ(ready["model"], "openai_whisper-large-v3_947MB");
  EXPECT_FALSE(turbo->loaded());
  EXPECT_EQ(readFile(root_.path() / "whisperkit-1.0-large-v3-path.txt"),
            models::defaultVariantFolder(root_.path(), LocalTranscriptionModel::largeV3).string());
  bool fetchedLargeV3 = false;
  for (const auto& request : hub_->requests()) {
    // The slash right after "v3" keeps longer repository names, such as one ending in "-turbo",
    // from matching.
    if (request.target.find("whisper-large-v3/resolve/") != std::string::npos) {
      fetchedLargeV3 = true;
    }
  }
  EXPECT_TRUE(fetchedLargeV3);
}

TEST_F(ModelLifecycleTest, TheModelFolderOverrideIsUsedAsItIs) {
  const fs::path folder = digests_.path() / "my-checkpoint";
  for (const auto& [name, content] : *checkpoint_) writeFile(folder / name, content);
  ::setenv("QUENLO_MODEL_FOLDER", folder.c_str(), 1);
  start();
  json ready = prepareUntilReady(R"({"model_id":"large-v3"})");
  ASSERT_EQ(ready["phase"], "ready") << ready.dump();
  EXPECT_EQ(ready["preparation"]["source"], "disk");
  EXPECT_TRUE(hub_->requests().empty()) << "nothing is downloaded";
  // Neither path file is written, so the override is not remembered in the data root and has no
  // effect on later runs without the variable.
  EXPECT_FALSE(fs::exists(root_.path() / "whisperkit-1.0-large-v3-path.txt"));
  EXPECT_FALSE(fs::exists(root_.path() / "whisperkit-1.0-model-path.txt"));
  EXPECT_FALSE(fs::exists(root_.path() / "models"));
}

TEST_F(ModelLifecycleTest, AChoiceThatCannotBeStoredIsRefusedAndKeepsTheOldOne) {
  // A folder where the selection file belongs: the atomic replacement fails.
  fs::create_directories(root_.path() / data_root::kModelSelection);
  start();
  HttpResponse response = prepare(R"({"model_id":"large-v3"})");
  EXPECT_EQ(response.status, 500) << response.raw;
  EXPECT_EQ(errorMessage(response), "Local operation failed; your recording is retained");
  json after = status();
  EXPECT_EQ(after["model_id"], "turbo");
  // The choice in memory changes only if storing it succeeds, so the service still reports the
  // default model and still asks for a selection.
  EXPECT_EQ(after["model_selection_required"], true);
  EXPECT_EQ(after["phase"], "idle");
  EXPECT_EQ(after["preparation_running"], false);
}

TEST_F(ModelLifecycleTest, StatusIsServedWhileALargeFileIsHashed) {
  // 512 MiB, large enough for hashing to last through several status requests.
  constexpr uint64_t kSize = uint64_t(512) << 20;
  auto hashed = startWithUnmatchedSparseWeights(kSize);

  ASSERT_EQ(prepare().status, 202);
  int answersDuringHash = 0;
  // Hashing is real work, so this limit uses the real clock and not the manual one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    uint64_t before = hashed->load();
    json s = status();
    uint64_t after = hashed->load();
    // The two readings bracket the request. It counts only if hashing had begun before it was sent
    // and had not finished when the answer arrived, so answers before or after the hash prove
    // nothing here.
    if (before > 0 && after < kSize) ++answersDuringHash;
    if (s["phase"] != "loading") break;
  }
  // If hashing occupied the thread that serves requests, an answer would have to wait for it and
  // the count would stay below this.
  EXPECT_GE(answersDuringHash, 3);
  json failed = status();
  EXPECT_EQ(failed["phase"], "error");
  EXPECT_EQ(failed["message"], std::string(kPreparationFailed) + models::kDigestMismatch);
  // Equal, not just at least: the file was hashed to its end, and exactly once.
  EXPECT_EQ(hashed->load(), kSize);
}

TEST_F(ModelLifecycleTest, SwitchedBackOnWhileACancelledTaskHashesRestartsThePreparation) {
  constexpr uint64_t kSize = uint64_t(256) << 20;
  auto hashed = startWithUnmatchedSparseWeights(kSize);

  ASSERT_EQ(prepare().status, 202);
  const std::string first = generation();
  // The suspend below has to hit a task in the middle of hashing. Sent earlier, it could cancel
  // the preparation before that stage.
  ASSERT_TRUE(testing::waitUntil([&] { return hashed->load() > 0; })) << "hashing never began";
  ASSERT_EQ(send("POST", "/v1/suspend").status, 200);
  HttpResponse on = prepare();
  ASSERT_EQ(on.status, 202);
  json body = json::parse(on.body);
  EXPECT_EQ(body["phase"], "loading");
  EXPECT_EQ(body["preparation_running"], true);
  // No second task runs beside the first. The request is noted, and the generation changes only
  // when the cancelled task has ended.
  EXPECT_EQ(generation(), first) << "the cancelled task is still hashing";

  // The cancelled task's failure is dropped; its epilogue starts a fresh preparation, whose
  // failure is reported.
  json failed = waitForPhase("error");
  EXPECT_EQ(failed["message"], std::string(kPreparationFailed) + models::kDigestMismatch);
  // Shows that the reported error belongs to the restarted preparation. Had the cancelled task's
  // failure come through, the generation would still be the first one.
  EXPECT_NE(generation(), first);
}

}  // namespace vocanta
