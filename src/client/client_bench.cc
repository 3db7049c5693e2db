// client-bench [--minutes M] [--rounds N]: one recording transcribed through the service twice
// per round, once driven directly over the API (chunks, transcribe, wait for the note) as the
// page does and as transcription-job-bench does, once by the vocanta client; prints both wall
// times and the client's overhead. The service runs as a child process on a small generated
// checkpoint, so the job itself is short and the client's share shows clearly.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/whisper/synthetic.h"
#include "testing/testing.h"
#include "testing/tool_help.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using vocanta::testing::pairedExchange;

constexpr const char* kUsage =
    "usage: client-bench [--minutes M] [--rounds N]\n"
    "\n"
    "Transcribes a generated recording of M minutes (default 10) through the service N times\n"
    "(default 2) directly over the API and N times with the vocanta client, alternating, and\n"
    "prints the median wall time of each and the client's overhead. The service runs as a\n"
    "child process (VOCANTA_TEST_APP_DIR) on a small generated checkpoint; everything is made\n"
    "under TMPDIR and removed.\n";

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "client-bench: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string q(const fs::path& path) { return "'" + path.string() + "'"; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  double minutes = 10;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--minutes") {
      minutes = std::atof(argv[i + 1]);
    } else if (option == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  const char* binDir = std::getenv("VOCANTA_TEST_BIN_DIR");
  const fs::path client =
      binDir ? fs::path(binDir) / "vocanta" : fs::path(argv[0]).parent_path() / "vocanta";

  vocanta::testing::TempDir work;
  const fs::path& w = work.path();
  const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
  shell("espeak-ng -w " + q(w / "voice.wav") +
        " 'The river runs along the old town and past the mill. In spring the water rises and "
        "the meadows turn green.'");
  shell(ff + "-i " + q(w / "voice.wav") +
        " -f lavfi -i anullsrc=r=22050:cl=mono:d=2 -filter_complex '[0][1]concat=n=2:v=0:a=1' " +
        q(w / "unit.wav"));
  shell(ff + "-stream_loop -1 -i " + q(w / "unit.wav") + " -t " + std::to_string(minutes * 60) +
        " -ac 2 -ar 44100 -c:a pcm_s16le " + q(w / "recording.wav"));
  const std::string recording = readFile(w / "recording.wav");

  const fs::path checkpoint = w / "checkpoint";
  vocanta::whisper::synthetic::writeCheckpoint(
      checkpoint, vocanta::whisper::synthetic::tinyConfig(), vocanta::whisper::DType::kF16, 5);
  std::ofstream(w / "digests.json")
      << json{{"model.safetensors", vocanta::crypto::hexLower(vocanta::crypto::sha256(
                                        readFile(checkpoint / "model.safetensors")))}}
             .dump();
  fs::create_directories(w / "root");
  fs::create_directories(w / "home");
  vocanta::testing::ServiceProcess service(vocanta::testing::ServiceProcess::Options{
      w / "root",
      0,
      {},
      {{"QUENLO_MODEL_FOLDER", checkpoint.string()},
       {"QUENLO_MODEL_DIGESTS", (w / "digests.json").string()}},
      true});
  const uint16_t port = service.port();
  const std::string token = service.pair();
  pairedExchange(port, token, "POST", "/v1/prepare", R"({"model_id":"turbo"})");
  while (json::parse(pairedExchange(port, token, "GET", "/v1/status").body)["phase"] != "ready") {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto direct = [&] {
    std::string id = vocanta::crypto::randomUUID();
    std::transform(id.begin(), id.end(), id.begin(), ::tolower);
    const auto start = Clock::now();
    pairedExchange(port, token, "POST", "/v1/notes",
                   json{{"id", id}, {"title", "bench"}, {"parts", 1}}.dump());
    constexpr size_t kChunk = 2 << 20;
    for (size_t offset = 0; offset < recording.size(); offset += kChunk) {
      const size_t length = std::min(kChunk, recording.size() - offset);
      pairedExchange(port, token, "PUT", "/v1/notes/" + id + "/audio/0",
                     recording.substr(offset, length),
                     {{"x-audio-extension", "wav"},
                      {"x-audio-offset", std::to_string(offset)},
                      {"x-audio-final", offset + length == recording.size() ? "1" : "0"}});
    }
    pairedExchange(port, token, "POST", "/v1/notes/" + id + "/transcribe");
    while (true) {
      json note = json::parse(pairedExchange(port, token, "GET", "/v1/notes/" + id).body);
      if (note["status"] == "succeeded") break;
      if (note["status"] == "failed") {
        std::fprintf(stderr, "client-bench: the job failed: %s\n", note.dump().c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto viaClient = [&](int round) {
    const fs::path input = w / ("recording-" + std::to_string(round) + ".wav");
    fs::copy_file(w / "recording.wav", input, fs::copy_options::overwrite_existing);
    const std::string command = "env QUENLO_LOCAL_PORT=" + std::to_string(port) +
                                " XDG_CONFIG_HOME=" + q(w / "home") +
                                " XDG_STATE_HOME=" + q(w / "home") + " " + q(client) +
                                " --no-start transcribe -f srt " + q(input) + " 2>/dev/null";
    const auto start = Clock::now();
    shell(command);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  std::vector<double> directTimes;
  std::vector<double> clientTimes;
  for (int round = 0; round < rounds; ++round) {
    directTimes.push_back(direct());
    clientTimes.push_back(viaClient(round));
    std::printf("round %d: direct %.3f s, client %.3f s\n", round + 1, directTimes.back(),
                clientTimes.back());
    std::fflush(stdout);
  }
  const double d = median(directTimes);
  const double c = median(clientTimes);
  std::printf("recording: %.1f min, %.1f MB WAV\n", minutes, recording.size() / 1e6);
  std::printf("median wall time: direct API %.3f s, vocanta client %.3f s, overhead %+.2f %%\n", d,
              c, (c / d - 1) * 100);
  return 0;
}
