// client-bench [--minutes M] [--rounds N] [--tokens N]: what the vocanta client costs on top of
// the transcription job itself. One generated recording (transcription-job-bench's speech,
// pauses and tones) and one checkpoint of large-v3-turbo's shapes with random weights, written
// as a model folder that both services load the normal way. Each round: the whole job in this
// process, timed as transcription-job-bench times it (the job's own wall time, and the page's
// view from the first request to the finished note); then `vocanta transcribe` against the
// service running as a child process, timed from the client's start to its exit, and the same
// recording sent to the service's OpenAI-compatible endpoint with curl -F, timed from curl's
// start to its exit, these two in turns (every other round the endpoint goes first), so that a
// drift of the machine's speed hits both alike. While either runs, the note it makes is
// followed over the service's own HTTP interface, as a client would follow it, which splits its
// wall time into the intake (from the start until the note is seen running), the job (until it is
// seen finished) and the answer (until the program exits).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/app_folder.h"
#include "core/testing/in_process_service.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/whisper/backend.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/speech_unit.h"
#include "testing/testing.h"
#include "testing/tool_help.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using vocanta::testing::pairedExchange;

constexpr const char* kUsage =
    "usage: client-bench [--minutes M] [--rounds N] [--tokens N]\n"
    "\n"
    "Transcribes a generated recording of M minutes (default 10) N times (default 3) with the\n"
    "whole job run in this process, as transcription-job-bench runs it, and N times with the\n"
    "vocanta client against the service as a child process, alternating; prints each round,\n"
    "the medians and the client's overhead over the job. Each round the same recording is\n"
    "also sent with curl -F to the OpenAI-compatible endpoint of the same service, taking\n"
    "turns with the client as to which goes first; prints the endpoint's wall time against\n"
    "the client's (the medians, and the median of the rounds' paired differences) and, for\n"
    "both, the intake (until the note is seen running), the job and the answer (from the\n"
    "note's end to the program's exit), seen over the service's note list and event stream,\n"
    "and the endpoint's time outside the job against the client's. Both load the same\n"
    "checkpoint of large-v3-turbo's shapes with random weights (a model folder under TMPDIR,\n"
    "taken through QUENLO_MODEL_FOLDER) whose windows decode N tokens each (default 100: the\n"
    "decoder's context is 2N, end of text is suppressed). Prints the CPU model and the\n"
    "recognizer's path (VOCANTA_WHISPER_PRECISION and VOCANTA_WHISPER_ISA apply to both).\n"
    "Needs the application folder (VOCANTA_TEST_APP_DIR) and the client (VOCANTA_TEST_BIN_DIR,\n"
    "else beside this program), ffmpeg and espeak-ng; everything is made under TMPDIR and\n"
    "removed.\n";

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "client-bench: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "client-bench: %s\n", what.c_str());
  std::exit(1);
}

std::string q(const fs::path& path) { return vocanta::testing::shellQuote(path.string()); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU seconds of the children waited for so far.
double childrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A program's wall time, split by what was seen of the note it made.
struct ClientRound {
  double wall;
  double cpu;     // the client process's own CPU time
  double intake;  // from its start until its note was seen running
  double job;     // from then until the note was seen finished
  double answer;  // from then until the program exited
};

// Follows the note that a program makes on the service at `port`, as a client would: the note
// list every 20 ms until a note appears that was not there at the start, then that note's
// event stream, which the service pushes each change to at once. Remembers when the note was
// first seen running and first seen finished.
class NoteWatch {
 public:
  struct Seen {
    std::optional<Clock::time_point> running;
    std::optional<Clock::time_point> ended;
  };

  NoteWatch(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
    for (const json& item : list()) before_.insert(item.value("id", ""));
    thread_ = std::jthread([this](std::stop_token stop) { follow(stop); });
  }

  // Waits until the note was seen finished (the program has exited by now, so that comes at
  // once) and returns what was seen; a note never seen running ran between two looks.
  Seen finish() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (seen_.ended) break;
      }
      if (Clock::now() > deadline) fail("the program's note was not seen finished");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mutex_);
    Seen out = seen_;
    if (!out.running) out.running = out.ended;
    return out;
  }

 private:
  json list() const {
    auto answer = pairedExchange(port_, token_, "GET", "/v1/notes");
    if (answer.status != 200) return json::array();
    return json::parse(answer.body).value("items", json::array());
  }

  void note(const json& note) {
    const auto now = Clock::now();
    const std::string status = note.value("status", "");
    if (status == "failed") fail("the note failed: " + note.dump());
    std::lock_guard lock(mutex_);
    if ((status == "running" || status == "succeeded") && !seen_.running) seen_.running = now;
    if (status == "succeeded" && !seen_.ended) seen_.ended = now;
  }

  void follow(std::stop_token stop) {
    std::string id;
    while (id.empty()) {
      if (stop.stop_requested()) return;
      try {
        for (const json& item : list()) {
          if (before_.count(item.value("id", ""))) continue;
          id = item.value("id", "");
          note(item);
        }
      } catch (const std::exception&) {
        // a look that failed; the next one follows
      }
      if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto stream = vocanta::testing::openNoteStream(port_, token_, id);
    std::string pending;
    while (!stop.stop_requested()) {
      pollfd ready{stream->fd(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(stream->fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      const size_t complete = pending.rfind("\n\n");
      if (complete == std::string::npos) continue;
      for (const json& event : vocanta::testing::noteEvents(pending.substr(0, complete + 2))) {
        note(event);
      }
      pending.erase(0, complete + 2);
    }
  }

  const uint16_t port_;
  const std::string token_;
  std::set<std::string> before_;
  std::mutex mutex_;
  Seen seen_;
  std::jthread thread_;
};

// Runs `command` with the service's notes followed, and splits its wall time.
ClientRound timedRun(const std::string& command, uint16_t port, const std::string& token) {
  NoteWatch watch(port, token);
  const double cpuBefore = childrenCpuSeconds();
  const auto start = Clock::now();
  shell(command);
  const auto exited = Clock::now();
  const double cpu = childrenCpuSeconds() - cpuBefore;
  const NoteWatch::Seen seen = watch.finish();
  auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  return {seconds(start, exited), cpu, seconds(start, *seen.running),
          seconds(*seen.running, *seen.ended), seconds(*seen.ended, exited)};
}

// Each stage's median over the rounds of one side.
void printStages(const char* side, const std::vector<ClientRound>& rounds) {
  std::vector<double> intake, job, answer;
  for (const ClientRound& r : rounds) {
    intake.push_back(r.intake);
    job.push_back(r.job);
    answer.push_back(r.answer);
  }
  std::printf("  %-9s intake %.3f s, job %.3f s, answer %.3f s (medians)\n", side, median(intake),
              median(job), median(answer));
}

// transcription-job-bench's speech looped to `seconds`, in one WAV part.
void makeRecording(const fs::path& folder, double seconds) {
  vocanta::testing::writeSpeechUnit(folder / "unit.wav");
  shell("ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i " + q(folder / "unit.wav") + " -t " +
        std::to_string(seconds) + " -ac 2 -ar 44100 -c:a pcm_s16le " + q(folder / "recording.wav"));
}

// large-v3-turbo's shapes with random weights as a model folder; each window decodes `tokens`
// tokens (the context is twice that and the end of text never comes).
void writeModel(const fs::path& folder, int tokens) {
  const fs::path shapes = fs::path(VOCANTA_SOURCE_DIR) / "src/platform/whisper/shapes";
  vocanta::whisper::ModelConfig config = vocanta::whisper::parseModelConfig(
      json::parse(readFile(shapes / "large-v3-turbo.json")), "large-v3-turbo.json");
  config.maxTargetPositions = 2 * tokens;
  vocanta::whisper::synthetic::writeCheckpoint(folder, config, vocanta::whisper::DType::kF16, 7);
  json generation = json::parse(readFile(folder / "generation_config.json"));
  generation["suppress_tokens"].push_back(generation["eos_token_id"]);
  std::ofstream(folder / "generation_config.json") << generation.dump();
  std::ofstream(folder.parent_path() / "digests.json") << json{
      {"model.safetensors",
       vocanta::crypto::hexLower(vocanta::crypto::sha256(
           readFile(folder / "model.safetensors")))}}.dump();
}

// Prepares the model on the service at `port` and waits until it is ready.
void prepare(uint16_t port, const std::string& token) {
  pairedExchange(port, token, "POST", "/v1/prepare", R"({"model_id":"turbo"})");
  const auto deadline = Clock::now() + std::chrono::minutes(20);
  while (true) {
    json status = json::parse(pairedExchange(port, token, "GET", "/v1/status").body);
    if (status["phase"] == "ready") return;
    if (status["phase"] == "error" || Clock::now() > deadline) {
      fail("the model could not be prepared: " + status.dump());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A process that outlives this one: once this one ends in any way (a failure, a signal, even
// SIGKILL), it stops the service child it was told of and removes the work folder.
class Cleaner {
 public:
  explicit Cleaner(const fs::path& folder) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    if (::fork() == 0) {
      ::close(fds[1]);
      ::setsid();  // out of reach of the terminal's Ctrl-C, which ends the rest
      pid_t service = 0;
      int value = 0;
      while (::read(fds[0], &value, sizeof value) == sizeof value) service = value;
      if (service > 0) {
        ::kill(service, SIGTERM);
        for (int i = 0; i < 200 && ::kill(service, 0) == 0; ++i) ::usleep(100000);
        ::kill(service, SIGKILL);
      }
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      ::_exit(0);
    }
    ::close(fds[0]);
    write_ = fds[1];
  }
  // The service child to stop; 0 once it has been stopped in order.
  void watch(pid_t service) {
    const int value = service;
    if (::write(write_, &value, sizeof value) != sizeof value) fail("cleaner pipe");
  }

 private:
  int write_ = -1;
};

struct InProcessRound {
  double job;   // the job's own wall time (transcription-job-bench's figure)
  double page;  // from creating the note to seeing it finished, as the page does
};

}  // namespace

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double minutes = 10;
  int rounds = 3;
  int tokens = 100;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (option == "--minutes") {
      minutes = std::atof(argv[i + 1]);
    } else if (option == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--tokens") {
      tokens = std::clamp(std::atoi(argv[i + 1]), 8, 224);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (!(minutes > 0)) fail("--minutes must be above 0");
  const char* binDir = std::getenv("VOCANTA_TEST_BIN_DIR");
  const fs::path client =
      binDir ? fs::path(binDir) / "vocanta" : fs::path(argv[0]).parent_path() / "vocanta";
  const char* app = std::getenv("VOCANTA_TEST_APP_DIR");
  const fs::path vad = vocanta::app_folder::vadModel(
      vocanta::app_folder::resources(app ? fs::path(app) : fs::path(VOCANTA_APP_DIR)));

  vocanta::testing::TempDir work;
  const fs::path& w = work.path();
  Cleaner cleaner(w);
  std::printf("generating a %.1f-minute recording...\n", minutes);
  makeRecording(w, minutes * 60);
  const std::string recording = readFile(w / "recording.wav");
  std::printf("writing large-v3-turbo's shapes with random weights (%d tokens a window)...\n",
              tokens);
  writeModel(w / "model", tokens);
  // Both services take the model folder and the voice-activity model from the environment.
  ::setenv("QUENLO_MODEL_FOLDER", (w / "model").c_str(), 1);
  ::setenv("QUENLO_MODEL_DIGESTS", (w / "digests.json").c_str(), 1);
  ::setenv("QUENLO_SILERO_COREML_MODEL", vad.c_str(), 0);
  for (const char* folder : {"service-root", "in-process-root", "client-home", "inputs"}) {
    fs::create_directories(w / folder);
  }

  std::printf("loading the model into the service (child process) and into this process...\n");
  vocanta::testing::ServiceProcess service(
      vocanta::testing::ServiceProcess::Options{w / "service-root", 0, {}, {}, true});
  cleaner.watch(service.pid());
  const uint16_t port = service.port();
  const std::string serviceToken = service.pair();
  prepare(port, serviceToken);
  const std::string apiKey =
      json::parse(pairedExchange(port, serviceToken, "POST", "/v1/api-keys", "{}").body)
          .value("key", "");

  vocanta::testing::InProcessService::Options options;
  options.core.root = w / "in-process-root";
  double lastJobSeconds = 0;  // on the in-process core's strand
  options.core.environment.transcriptionObserver.jobEnded =
      [&lastJobSeconds](const std::string&, const vocanta::TranscriptionTimings& timings) {
        lastJobSeconds = timings.total;
      };
  vocanta::testing::InProcessService inProcess(options);
  const std::string token = inProcess.pair();
  prepare(inProcess.port(), token);

  auto runInProcess = [&]() -> InProcessRound {
    std::string id = vocanta::crypto::randomUUID();
    std::transform(id.begin(), id.end(), id.begin(), ::tolower);
    const auto start = Clock::now();
    pairedExchange(inProcess.port(), token, "POST", "/v1/notes",
                   json{{"id", id}, {"title", "bench"}, {"parts", 1}, {"language", "en"}}.dump());
    // Followed as the page (and the client) follow it, so that the service sends the same
    // events in both kinds of round.
    auto stream = vocanta::testing::openNoteStream(inProcess.port(), token, id);
    constexpr size_t kChunk = 2 << 20;
    for (size_t offset = 0; offset < recording.size(); offset += kChunk) {
      const size_t length = std::min(kChunk, recording.size() - offset);
      auto put =
          pairedExchange(inProcess.port(), token, "PUT", "/v1/notes/" + id + "/audio/0",
                         recording.substr(offset, length),
                         {{"X-Audio-Extension", "wav"},
                          {"X-Audio-Offset", std::to_string(offset)},
                          {"X-Audio-Final", offset + length == recording.size() ? "1" : "0"}});
      if (put.status != 200) fail("upload refused: " + put.raw);
    }
    auto queued =
        pairedExchange(inProcess.port(), token, "POST", "/v1/notes/" + id + "/transcribe");
    if (queued.status != 202) fail("transcription refused: " + queued.raw);
    // Read as it comes, keeping only what may hold the start of the finished status.
    const std::string finished = "\"status\":\"succeeded\"";
    std::string tail;
    bool open = true;
    while (true) {
      pollfd ready{stream->fd(), POLLIN, 0};
      if (open && ::poll(&ready, 1, 1000) > 0) {
        char buffer[65536];
        const ssize_t n = ::recv(stream->fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
          tail.append(buffer, static_cast<size_t>(n));
          if (tail.find(finished) != std::string::npos) break;
          tail.erase(0, tail.size() - std::min(tail.size(), finished.size()));
          continue;
        }
        open = false;
      }
      const auto status = inProcess.onCore([&] { return inProcess.core().notes().at(id).status; });
      if (status == vocanta::NoteStatus::failed) fail("the in-process job failed");
      if (!open) {
        if (status != vocanta::NoteStatus::succeeded) fail("the note's event stream ended");
        break;
      }
    }
    stream->close();
    const double page = since(start);
    const double job = inProcess.onCore([&] { return lastJobSeconds; });
    pairedExchange(inProcess.port(), token, "DELETE", "/v1/notes/" + id);
    return {job, page};
  };
  auto runClient = [&](int round) {
    // A file of its own each round, so that the client does not find it transcribed before.
    const fs::path input = w / "inputs" / ("recording-" + std::to_string(round) + ".wav");
    fs::copy_file(w / "recording.wav", input, fs::copy_options::overwrite_existing);
    const std::string command = "env QUENLO_LOCAL_PORT=" + std::to_string(port) +
                                " XDG_CONFIG_HOME=" + q(w / "client-home") +
                                " XDG_STATE_HOME=" + q(w / "client-home") + " " + q(client) +
                                " --no-start transcribe --language en -f srt " + q(input) +
                                " 2>/dev/null";
    const ClientRound measured = timedRun(command, port, serviceToken);
    fs::remove(input);
    return measured;
  };

  auto runEndpoint = [&](int round) {
    const fs::path input = w / "inputs" / ("endpoint-" + std::to_string(round) + ".wav");
    fs::copy_file(w / "recording.wav", input, fs::copy_options::overwrite_existing);
    const std::string command =
        "curl -sS -f -o /dev/null -H " + q("Authorization: Bearer " + apiKey) + " -F " +
        q("file=@" + input.string()) +
        " -F model=whisper-1 -F language=en -F response_format=srt " +
        q("http://127.0.0.1:" + std::to_string(port) + "/v1/audio/transcriptions");
    const ClientRound measured = timedRun(command, port, serviceToken);
    fs::remove(input);
    return measured;
  };

  std::vector<double> jobTimes, pageTimes, clientTimes, clientCpu, endpointTimes, differences;
  std::vector<ClientRound> clientRounds, endpointRounds;
  for (int round = 0; round < rounds; ++round) {
    InProcessRound in = runInProcess();
    jobTimes.push_back(in.job);
    pageTimes.push_back(in.page);
    const bool endpointFirst = round % 2 == 1;
    ClientRound api{};
    if (endpointFirst) api = runEndpoint(round);
    const ClientRound out = runClient(round);
    if (!endpointFirst) api = runEndpoint(round);
    clientRounds.push_back(out);
    endpointRounds.push_back(api);
    clientTimes.push_back(out.wall);
    clientCpu.push_back(out.cpu);
    endpointTimes.push_back(api.wall);
    differences.push_back((api.wall / out.wall - 1) * 100);
    std::printf(
        "round %d: in-process job %.3f s (page's view %.3f s), client %.3f s (its CPU %.3f s), "
        "endpoint %.3f s (%s first): endpoint %+.3f s, %+.2f %% against the client\n",
        round + 1, in.job, in.page, out.wall, out.cpu, api.wall,
        endpointFirst ? "endpoint" : "client", api.wall - out.wall, differences.back());
    std::printf(
        "  client:   intake %.3f s, job %.3f s, answer %.3f s\n"
        "  endpoint: intake %.3f s, job %.3f s, answer %.3f s\n",
        out.intake, out.job, out.answer, api.intake, api.job, api.answer);
  }
  const double job = median(jobTimes);
  const double page = median(pageTimes);
  const double viaClient = median(clientTimes);
  namespace whisper = vocanta::whisper;
  std::printf("cpu: %s\n", whisper::cpuFeatures().model.c_str());
  std::printf(
      "recognizer: %s precision, %s, vector loops %s, products %s\n",
      whisper::precisionName(whisper::backend::resolve(whisper::backend::requestedPrecision()))
          .c_str(),
      whisper::isaName(whisper::backend::isa()).c_str(), whisper::kernels::vectorLevel(),
      whisper::backend::matmulImplementation().c_str());
  std::printf("recording: %.1f min, %.1f MB WAV; %d tokens a window; %d rounds\n", minutes,
              recording.size() / 1e6, tokens, rounds);
  std::printf(
      "median wall time: in-process job %.3f s (page's view %.3f s), vocanta client %.3f s\n", job,
      page, viaClient);
  std::printf(
      "client overhead: %+.2f %% over the job (goal: at most +1 %%), %+.2f %% over the "
      "page's view\n",
      (viaClient / job - 1) * 100, (viaClient / page - 1) * 100);
  // The client's own work, which load on the machine does not inflate the way it does wall time.
  std::printf("client process CPU: median %.3f s, %.3f %% of the job's wall time\n",
              median(clientCpu), median(clientCpu) / job * 100);
  const double viaEndpoint = median(endpointTimes);
  std::printf(
      "OpenAI-compatible endpoint (curl -F): median %.3f s, %+.2f %% over the vocanta client "
      "(goal: at most +1 %%)\n",
      viaEndpoint, (viaEndpoint / viaClient - 1) * 100);
  std::printf("paired differences, endpoint against client, round by round:");
  for (double d : differences) std::printf(" %+.2f %%", d);
  std::printf("; median %+.2f %%\n", median(differences));
  std::printf("stages, as the service showed the note:\n");
  printStages("client:", clientRounds);
  printStages("endpoint:", endpointRounds);
  // The two run the same job; what the endpoint adds or saves is the time outside it, which
  // the job's own spread from run to run does not blur.
  std::vector<double> outside;
  for (int round = 0; round < rounds; ++round) {
    const ClientRound& c = clientRounds[round];
    const ClientRound& e = endpointRounds[round];
    outside.push_back((e.intake + e.answer) - (c.intake + c.answer));
  }
  std::printf(
      "outside the job, endpoint against client: median %+.3f s a round, %+.3f %% of the "
      "client's median wall time\n",
      median(outside), median(outside) / viaClient * 100);
  service.kill(SIGTERM);
  service.wait();
  cleaner.watch(0);
  return 0;
}
