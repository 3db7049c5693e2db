// whisper-windows: transcribes a 16 kHz WAV file and writes what every 30 s window saw and
// decoded, for comparing the engine with another implementation on the same input: the log-mel
// of the whole input (as the recognizer computes it, one window of silence appended) and, per
// window, where it starts and the tokens of every attempt.
//
// usage: whisper-windows [--precision P] [--threads N] [--language CODE] MODEL_FOLDER AUDIO.wav
//        OUT_PREFIX
// writes OUT_PREFIX.mel (float32, row-major [mel bins][frames]) and OUT_PREFIX.json.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/whisper/backend.h"
#include "platform/whisper/config.h"
#include "platform/whisper/mel.h"
#include "platform/whisper/recognizer.h"
#include "platform/whisper/wav.h"

namespace {

using namespace vocanta::whisper;

constexpr char kUsage[] =
    "usage: whisper-windows [--precision P] [--threads N] [--language CODE] MODEL_FOLDER "
    "AUDIO.wav OUT_PREFIX\n"
    "Transcribes AUDIO.wav (16 kHz PCM) with the service's decoding options and writes\n"
    "OUT_PREFIX.mel (the input's log-mel, float32 [mel bins][frames]) and OUT_PREFIX.json (per\n"
    "window: its first frame and the tokens of every attempt). Precision defaults to f32.\n";

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "whisper-windows: " << problem << "\n" << kUsage;
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string precision = "f32";
  std::optional<std::string> language;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--precision") {
      precision = value();
    } else if (arg == "--threads") {
      threads = std::atoi(value().c_str());
      if (threads < 1) usage("--threads needs a positive number");
    } else if (arg == "--language") {
      language = value();
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg.starts_with("--")) {
      usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) usage("give a model folder, a WAV file and an output prefix");
  const std::filesystem::path folder = positional[0];
  const std::string prefix = positional[2];
  try {
    parsePrecision(precision);
    setenv("VOCANTA_WHISPER_PRECISION", precision.c_str(), 1);
    WavAudio audio = readWav(positional[1]);
    if (audio.sampleRate != 16000) throw std::runtime_error(positional[1] + " is not 16 kHz");

    auto recognizer = Recognizer::load(folder, threads);
    DecodingOptions options;
    options.language = language;
    options.detectLanguage = !language.has_value();
    TranscriptionTrace trace;
    const auto results = recognizer->transcribe(audio.samples, options, nullptr, nullptr, &trace);

    // The same front end on the same samples: what the recognizer cut its windows from.
    const ModelConfig config =
        parseModelConfig(readJsonFile(folder / "config.json", kConfigJsonLimits), "config.json");
    const AudioConfig audioConfig =
        parseAudioConfig(readJsonFile(folder / "preprocessor_config.json", kConfigJsonLimits),
                         "preprocessor_config.json");
    const MelFrontEnd front(audioConfig, config.numMelBins);
    int frames = 0;
    const std::vector<float> mel =
        front.compute(audio.samples, static_cast<size_t>(audioConfig.nSamples), &frames);
    // The recognizer's first window: the input's frames (the computed ones end with a window of
    // silence, which it does not use), zeros after them.
    double firstWindowSum = 0;
    const int inputFrames = std::min(frames - audioConfig.nbMaxFrames, audioConfig.nbMaxFrames);
    for (int b = 0; b < config.numMelBins; ++b) {
      for (int f = 0; f < inputFrames; ++f) {
        firstWindowSum += mel[static_cast<size_t>(b) * frames + f];
      }
    }
    std::ofstream out(prefix + ".mel", std::ios::binary);
    out.write(reinterpret_cast<const char*>(mel.data()),
              static_cast<std::streamsize>(mel.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + prefix + ".mel");

    nlohmann::json json;
    json["n_mels"] = config.numMelBins;
    json["frames"] = frames;
    json["window_frames"] = audioConfig.nbMaxFrames;
    json["language"] = results.front().language;
    json["precision"] = precisionName(recognizer->precision());
    // Equal sums show the written log-mel is the one the recognizer used.
    json["mel_sum_recognizer"] = trace.melSum;
    json["mel_sum_written"] = firstWindowSum;
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& w : trace.windows) {
      nlohmann::json attempts = nlohmann::json::array();
      for (const auto& a : w.attempts) {
        attempts.push_back({{"temperature", a.temperature},
                            {"tokens", a.tokens},
                            {"avg_logprob", a.avgLogProb},
                            {"compression_ratio", a.compressionRatio},
                            {"no_speech_prob", a.noSpeechProb}});
      }
      windows.push_back({{"seek_frame", w.seekFrame},
                         {"skipped_as_silence", w.skippedAsSilence},
                         {"loudness_spread", w.loudnessSpread},
                         {"attempts", attempts}});
    }
    json["windows"] = windows;
    nlohmann::json segments = nlohmann::json::array();
    for (const auto& s : results.front().segments) {
      segments.push_back({{"start", s.start}, {"end", s.end}, {"text", s.text}});
    }
    json["segments"] = segments;
    std::ofstream(prefix + ".json")
        << json.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "whisper-windows: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
