// chinese-script-bench: what writing a Mandarin note in its script costs, against the wall time
// of the whole job. A recording of about ten minutes is made of the shared Mandarin recordings
// (looped, with pauses), the service runs as a child process with Whisper tiny (model-fetch),
// and the recording is transcribed once as a "zh" note (texts as recognized) and once as a
// "zh-TW" note. The conversion work of the zh-TW job is then replayed in this process on the zh
// job's own texts: the dictionaries' first load, every partial text the preview sent and every
// confirmed segment twice (the preview's and the transcript's copy).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/testing.h"
#include "testing/tool_help.h"
#include "transcription/chinese_script.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vocanta::testing::pairedExchange;
using vocanta::testing::shellQuote;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: chinese-script-bench [--minutes M]\n"
    "\n"
    "Transcribes about M minutes (default 10) of the shared Mandarin recordings as a zh and a\n"
    "zh-TW note with Whisper tiny and prints the wall time of both jobs and the share of the\n"
    "Chinese script conversion in the zh-TW job. Needs model-fetch beside this program (or\n"
    "VOCANTA_TEST_BIN_DIR), the application folder (VOCANTA_TEST_APP_DIR, default the build's)\n"
    "and the recordings (VOCANTA_SPEECH_DIR, default the build's setting). Works in TMPDIR.\n";

// Failures unwind to main(), so that the service is ended and the work folders are removed.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A signal ends the service at once; the requests waiting for it then fail and unwind.
volatile sig_atomic_t caughtSignal = 0;
volatile pid_t servicePid = -1;
void onSignal(int number) {
  caughtSignal = number;
  if (servicePid > 0) ::kill(servicePid, SIGKILL);
}
void stopIfSignalled() {
  if (caughtSignal) fail("interrupted");
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// About `minutes` of the Mandarin recordings, one after another with a second of silence after
// each, looped; 16 kHz mono WAV.
fs::path makeRecording(const fs::path& speech, const fs::path& folder, double minutes) {
  std::vector<fs::path> files;
  for (const json& item : json::parse(readFile(speech / "manifest.json"))) {
    if (item.at("language") == "zh") files.push_back(speech / item.at("file").get<std::string>());
  }
  if (files.empty()) fail("no Mandarin recording in " + speech.string());
  const fs::path list = folder / "list.txt";
  {
    std::ofstream out(list);
    for (size_t i = 0; i < files.size(); ++i) {
      const fs::path piece = folder / ("piece-" + std::to_string(i) + ".wav");
      const std::string command =
          "ffmpeg -nostdin -loglevel error -y -i " + shellQuote(files[i].string()) +
          " -af apad=pad_dur=1 -ar 16000 -ac 1 -c:a pcm_s16le " + shellQuote(piece.string());
      if (std::system(command.c_str()) != 0) fail("ffmpeg failed: " + command);
      out << "file '" << piece.string() << "'\n";
    }
  }
  const fs::path recording = folder / "mandarin.wav";
  const std::string command =
      "ffmpeg -nostdin -loglevel error -y -stream_loop -1 -f concat "
      "-safe 0 -i " +
      shellQuote(list.string()) + " -t " + std::to_string(minutes * 60) + " -c:a pcm_s16le " +
      shellQuote(recording.string());
  if (std::system(command.c_str()) != 0) fail("ffmpeg failed: " + command);
  return recording;
}

struct Job {
  double seconds = 0;                  // from the transcribe request to the finished note
  std::vector<std::string> partial;    // every partial text the preview sent
  std::vector<std::string> confirmed;  // the texts of the final cues
};

Job transcribe(uint16_t port, const std::string& token, const std::string& id,
               const std::string& language, const std::string& bytes) {
  const std::string path = "/v1/notes/" + id;
  if (pairedExchange(
          port, token, "POST", "/v1/notes",
          json{{"id", id}, {"title", language}, {"parts", 1}, {"language", language}}.dump())
          .status != 201) {
    fail("the note could not be made");
  }
  constexpr size_t kChunk = 2 * 1024 * 1024;
  for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    std::map<std::string, std::string> headers{{"X-Audio-Extension", "wav"},
                                               {"X-Audio-Offset", std::to_string(offset)}};
    if (offset + kChunk >= bytes.size()) headers["X-Audio-Final"] = "1";
    if (pairedExchange(port, token, "PUT", path + "/audio/0", bytes.substr(offset, kChunk), headers)
            .status != 200) {
      fail("the upload failed");
    }
  }
  auto stream = vocanta::testing::openNoteStream(port, token, id);
  const auto started = Clock::now();
  if (pairedExchange(port, token, "POST", path + "/transcribe").status != 202) {
    fail("the transcription was not started");
  }
  stream->readUntil(R"("status":"succeeded")", std::chrono::minutes(60));
  Job job;
  job.seconds = secondsSince(started);
  bool finished = false;
  for (const json& note : vocanta::testing::noteEvents(stream->received())) {
    const std::string text = note.value("draft_text", "");
    if (!text.empty()) job.partial.push_back(text);
    if (note.value("status", "") == "succeeded") {
      finished = true;
      for (const json& cue : note["transcript"]["cues"]) job.confirmed.push_back(cue["text"]);
    }
  }
  if (!finished) fail("the " + language + " job did not finish");
  return job;
}

}  // namespace

static int runBenchmark(int argc, char** argv);

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  try {
    return runBenchmark(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "chinese-script-bench: %s\n", error.what());
    return caughtSignal ? 128 + caughtSignal : 1;
  }
}

int runBenchmark(int argc, char** argv) {
  double minutes = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      minutes = std::atof(argv[++i]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (!(minutes > 0)) fail("--minutes must be positive");

  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const char* binDir = std::getenv("VOCANTA_TEST_BIN_DIR");
  const fs::path fetch = (binDir ? fs::path(binDir) : self) / "model-fetch";
  if (!fs::exists(fetch)) fail("model-fetch is not there: " + fetch.string());
  if (!std::getenv("VOCANTA_TEST_APP_DIR")) ::setenv("VOCANTA_TEST_APP_DIR", VOCANTA_APP_DIR, 1);
  const char* speechDir = std::getenv("VOCANTA_SPEECH_DIR");
  const fs::path speech = speechDir ? fs::path(speechDir) : fs::path(VOCANTA_SPEECH_DIR);

  vocanta::testing::TempDir work;
  const fs::path recording = makeRecording(speech, work.path(), minutes);
  stopIfSignalled();
  const std::string bytes = readFile(recording);

  std::map<std::string, std::string> environment;
  try {
    environment = vocanta::testing::fetchCheckpoint(fetch, "openai/whisper-tiny", work.path());
  } catch (const std::exception& error) {
    fail(error.what());
  }
  vocanta::testing::TempDir root;
  stopIfSignalled();
  vocanta::testing::ServiceProcess service({root.path(), 0, {}, environment, true});
  servicePid = service.pid();
  stopIfSignalled();
  const uint16_t port = service.port();
  const std::string token = service.pair();
  if (pairedExchange(port, token, "POST", "/v1/prepare", R"({"model_id":"turbo"})").status / 100 !=
      2) {
    fail("the model could not be prepared");
  }
  if (!vocanta::testing::waitUntil(
          [&] {
            return json::parse(pairedExchange(port, token, "GET", "/v1/status").body)
                       .value("phase", "") == "ready";
          },
          std::chrono::minutes(5))) {
    fail("the model did not become ready");
  }

  const Job raw = transcribe(port, token, "00000000-0000-4000-8000-000000000001", "zh", bytes);
  stopIfSignalled();
  const Job traditional =
      transcribe(port, token, "00000000-0000-4000-8000-000000000002", "zh-TW", bytes);
  stopIfSignalled();

  // The conversion work of one zh-TW job, on the texts as recognized.
  auto started = Clock::now();
  vocanta::inNoteScript("软件", "zh-TW");
  const double load = secondsSince(started);
  size_t characters = 0;
  constexpr int kRounds = 20;
  started = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& text : raw.partial)
      characters += vocanta::inNoteScript(text, "zh-TW").size();
    for (int copy = 0; copy < 2; ++copy) {
      for (const std::string& text : raw.confirmed) {
        characters += vocanta::inNoteScript(text, "zh-TW").size();
      }
    }
  }
  const double perJob = secondsSince(started) / kRounds;
  const double share = (load + perJob) / traditional.seconds;

  std::printf("recording: %.1f min of Mandarin, %zu cues, %zu partial texts sent\n", minutes,
              raw.confirmed.size(), raw.partial.size());
  std::printf("job wall time: zh %.2f s, zh-TW %.2f s (zh-TW against zh: %+.2f %%)\n", raw.seconds,
              traditional.seconds, 100.0 * (traditional.seconds - raw.seconds) / raw.seconds);
  std::printf("conversion: first load %.1f ms, one job's texts %.3f ms (%zu bytes out per round)\n",
              load * 1000, perJob * 1000, characters / kRounds);
  std::printf("conversion share of the zh-TW job's wall time: %.4f %% (goal under 1 %%)\n",
              share * 100);
  return 0;
}
