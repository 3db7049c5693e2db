// transcription-job-bench [--minutes M] [--tokens N]: one whole transcription job through the
// service on a generated recording (half a WAV part, half an MP4 part whose audio needs a
// decoded copy; synthesized speech with pauses), recognized by a recognizer of large-v3-turbo's
// shapes with random weights. Random weights never stop on their own, so every window decodes
// a fixed number of tokens (one attempt, no timestamps, end of text suppressed).
//
// Prints the job's wall time split into decoding, speech detection, recognition and the
// bookkeeping around them, and the real-time factor.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/app_folder.h"
#include "core/testing/in_process_service.h"
#include "core/testing/prepared_model.h"
#include "platform/av/asset.h"
#include "platform/os/elapsed.h"
#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/int8_linear.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/recognizer.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/speech_unit.h"
#include "testing/testing.h"
#include "testing/tool_help.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vocanta::NoteStatus;
using vocanta::testing::HttpResponse;
using vocanta::testing::InProcessService;
using vocanta::testing::pairedExchange;

constexpr const char* kNote = "5d3c2b1a-0f9e-4d8c-b7a6-958473625140";

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "transcription-job-bench: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string q(const fs::path& path) { return "'" + path.string() + "'"; }

fs::path sourceRoot() {
  // The shapes live in the source tree; the build records where.
  return fs::path(VOCANTA_SOURCE_DIR);
}

// Speech with pauses: a paragraph, 2 s of silence, a tone; looped to `seconds`.
void makeRecording(const fs::path& folder, double seconds) {
  const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
  vocanta::testing::writeSpeechUnit(folder / "unit.wav");
  const std::string half = std::to_string(seconds / 2);
  shell(ff + "-stream_loop -1 -i " + q(folder / "unit.wav") + " -t " + half +
        " -ac 2 -ar 44100 -c:a pcm_s16le " + q(folder / "part-0.wav"));
  shell(ff + "-f lavfi -i testsrc=s=64x48:r=1:d=" + half + " -stream_loop -1 -i " +
        q(folder / "unit.wav") + " -t " + half +
        " -map 0:v -map 1:a -c:v mpeg4 -c:a aac -b:a 96k " + q(folder / "part-1.mp4"));
}

HttpResponse send(InProcessService& service, const std::string& token, std::string method,
                  std::string path, std::string body = "",
                  std::map<std::string, std::string> headers = {}) {
  return pairedExchange(service.port(), token, std::move(method), std::move(path), std::move(body),
                        std::move(headers), std::chrono::minutes(2));
}

void upload(InProcessService& service, const std::string& token, int part, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  constexpr size_t kChunk = 2 << 20;
  for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    std::map<std::string, std::string> headers{
        {"X-Audio-Extension", file.extension().string().substr(1)},
        {"X-Audio-Offset", std::to_string(offset)}};
    if (offset + kChunk >= bytes.size()) headers["X-Audio-Final"] = "1";
    HttpResponse put = send(service, token, "PUT",
                            "/v1/notes/" + std::string(kNote) + "/audio/" + std::to_string(part),
                            bytes.substr(offset, kChunk), headers);
    if (put.status != 200) {
      std::fprintf(stderr, "upload failed: %s\n", put.raw.c_str());
      std::exit(1);
    }
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: transcription-job-bench [--minutes M] [--tokens N]\n"
    "\n"
    "Runs one whole transcription job through the service in this process on a generated\n"
    "recording of M minutes (default 10; half a WAV part, half an MP4 part), recognized by a\n"
    "recognizer of large-v3-turbo's shapes with random weights that decodes N tokens (default\n"
    "100) per window. Prints the job's wall time split into decoding, speech detection,\n"
    "recognition and the rest, the real-time factor (also by CPU time, for a shared machine) and\n"
    "the recognizer's precision and instruction-set path. Works in temporary folders under\n"
    "TMPDIR; needs ffmpeg and espeak-ng.\n";

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double minutes = 10;
  int tokens = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--tokens") == 0) tokens = std::atoi(argv[i + 1]);
  }
  const char* app = std::getenv("VOCANTA_TEST_APP_DIR");
  const fs::path model = vocanta::app_folder::vadModel(
      vocanta::app_folder::resources(app ? fs::path(app) : fs::path(VOCANTA_APP_DIR)));
  ::setenv("QUENLO_SILERO_COREML_MODEL", model.c_str(), 0);

  vocanta::testing::TempDir media;
  vocanta::testing::TempDir root;
  std::printf("generating a %.1f-minute recording...\n", minutes);
  makeRecording(media.path(), minutes * 60);
  const double seconds = vocanta::av::probeAsset(media.path() / "part-0.wav").duration +
                         vocanta::av::probeAsset(media.path() / "part-1.mp4").duration;

  // The model folder holds only the shapes; the service validates it and its loader builds
  // the recognizer from them.
  const fs::path modelFolder = media.path() / "model";
  fs::create_directories(modelFolder);
  fs::copy_file(sourceRoot() / "src/platform/whisper/shapes/large-v3-turbo.json",
                modelFolder / "config.json");
  const vocanta::testing::ModelFolderOverride modelOverride(modelFolder, "config.json");
  std::shared_ptr<vocanta::whisper::Recognizer> loaded;  // by the preparation, in the worker pool

  InProcessService::Options options;
  options.core.root = root.path();
  vocanta::CoreEnvironment& environment = options.core.environment;
  environment.loadRecognizer = [&loaded](const fs::path& folder) {
    loaded = vocanta::whisper::synthetic::randomRecognizer(folder / "config.json", 7);
    return loaded;
  };
  environment.transcriptionObserver.adjustRecognition =
      [tokens](vocanta::whisper::DecodingOptions& o) {
        o.sampleLength = tokens;
        o.temperatureFallbackCount = 0;
        o.withoutTimestamps = true;
        o.suppressTokens.push_back(50257);  // end of text in the large-v3 vocabulary
      };
  vocanta::TranscriptionTimings lastJob;  // on the core's strand
  environment.transcriptionObserver.jobEnded =
      [&lastJob](const std::string&, const vocanta::TranscriptionTimings& timings) {
        lastJob = timings;
      };
  InProcessService service(options);
  const std::string token = service.pair();
  std::printf("building large-v3-turbo shapes with random weights...\n");
  const json prepared =
      vocanta::testing::prepareModel(service.port(), token, std::chrono::minutes(20));
  if (prepared.value("phase", "") != "ready") {
    std::fprintf(stderr, "the model could not be prepared: %s\n", prepared.dump().c_str());
    return 1;
  }
  // Handed over to the strand with the preparation's result.
  const std::shared_ptr<vocanta::whisper::Recognizer> recognizer =
      service.onCore([&] { return loaded; });
  send(service, token, "POST", "/v1/notes",
       json{{"id", kNote}, {"title", "Bench"}, {"parts", 2}, {"language", "en"}}.dump());
  upload(service, token, 0, media.path() / "part-0.wav");
  upload(service, token, 1, media.path() / "part-1.mp4");

  std::printf("transcribing %.1f s...\n", seconds);
  const double cpuBefore = vocanta::os::processCpuSeconds();
  HttpResponse queued =
      send(service, token, "POST", "/v1/notes/" + std::string(kNote) + "/transcribe");
  if (queued.status != 202) {
    std::fprintf(stderr, "transcribe refused: %s\n", queued.raw.c_str());
    return 1;
  }
  NoteStatus status = NoteStatus::queued;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = service.onCore([&] { return service.core().notes().at(kNote).status; });
    if (status == NoteStatus::succeeded || status == NoteStatus::failed) break;
  }
  const double cpu = vocanta::os::processCpuSeconds() - cpuBefore;
  const vocanta::TranscriptionTimings t = service.onCore([&] { return lastJob; });
  if (status != NoteStatus::succeeded) {
    std::fprintf(stderr, "job failed: %s\n",
                 service.onCore([&] { return service.core().notes().at(kNote).error.value_or(""); })
                     .c_str());
    return 1;
  }
  const double other = t.total - t.decode - t.detection - t.recognition;
  std::printf("recording        %8.1f s in %lld chunks\n", seconds,
              static_cast<long long>(t.chunks));
  std::printf("decode           %8.3f s  %6.2f %%\n", t.decode, 100 * t.decode / t.total);
  std::printf("detection        %8.3f s  %6.2f %%\n", t.detection, 100 * t.detection / t.total);
  std::printf("recognition      %8.3f s  %6.2f %%\n", t.recognition, 100 * t.recognition / t.total);
  std::printf("bookkeeping      %8.3f s  %6.2f %%\n", other, 100 * other / t.total);
  std::printf("total            %8.3f s\n", t.total);
  std::printf("all but recognition: %.2f %% of the job (goal: under 3 %%)\n",
              100 * (t.total - t.recognition) / t.total);
  std::printf("real-time factor %8.4f\n", t.total / seconds);
  std::printf("per chunk: recognition %.3f s, the rest %.3f s\n", t.recognition / t.chunks,
              (t.total - t.recognition) / t.chunks);
  // CPU time of this process over the job (speech detection and recognition; media decoding in
  // child processes is not counted), spread over the recognizer's threads: the real-time factor
  // the job would reach on cores of its own, when other processes share the machine.
  const int threads = vocanta::whisper::blas::threadCount();
  std::printf(
      "process CPU      %8.3f s (%d recognizer threads): real-time factor by CPU time "
      "%.4f\n",
      cpu, threads, cpu / threads / seconds);
  namespace w = vocanta::whisper;
  const bool int8 = recognizer->precision() == w::Precision::kInt8;
  std::printf("cpu %s; precision %s, isa %s, vector_isa %s, matmul_impl %s, decoder_kernel %s\n",
              w::cpuFeatures().model.c_str(), w::precisionName(recognizer->precision()).c_str(),
              w::isaName(w::backend::isa()).c_str(), w::kernels::vectorLevel(),
              w::backend::matmulImplementation().c_str(),
              (int8 ? std::string("int8 ") + w::kernels::int8Kernel()
                    : std::string("f16 ") + w::kernels::vectorLevel())
                  .c_str());
  return 0;
}
