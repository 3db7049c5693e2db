// whisper-bench: transcribes a WAV file with a Whisper variant folder (or random weights of a
// config.json's shape) and prints the segments and timings, or one JSON object with --json.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>

#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/int8_linear.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/recognizer.h"
#include "platform/whisper/testing/synthetic.h"
#include "platform/whisper/wav.h"

namespace {

using namespace vocanta::whisper;

constexpr char kUsage[] =
    "usage: whisper-bench [options] (MODEL_FOLDER | --random CONFIG.json) [AUDIO.wav]\n"
    "  --language CODE   language of the speech (default: detect)\n"
    "  --no-fallback     decode at temperature 0 only\n"
    "  --no-timestamps   decode without timestamp tokens\n"
    "  --threads N       matrix-product threads (default: all)\n"
    "  --precision P     auto, f32, bf16 or int8 (default: VOCANTA_WHISPER_PRECISION, else auto)\n"
    "  --isa LEVEL       use at most avx2, avx512, avx512_bf16 or amx (as VOCANTA_WHISPER_ISA)\n"
    "  --json            print one JSON object instead of text\n"
    "  --random CONFIG   random weights of CONFIG.json's shape, generated vocabulary\n"
    "AUDIO.wav must be 16 kHz PCM (channels are averaged). Without it, --random uses 30 s of\n"
    "generated tones.\n";

struct Arguments {
  std::string folder, randomConfig, wav;
  std::optional<std::string> language;
  bool noFallback = false, noTimestamps = false, json = false;
  int threads = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "whisper-bench: " << problem << "\n" << kUsage;
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  Arguments a;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--language") {
      a.language = value();
    } else if (arg == "--no-fallback") {
      a.noFallback = true;
    } else if (arg == "--no-timestamps") {
      a.noTimestamps = true;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--threads") {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || n < 1 || n > 1024) usage("--threads needs a positive number");
      a.threads = static_cast<int>(n);
    } else if (arg == "--precision") {
      const std::string v = value();
      try {
        parsePrecision(v);
      } catch (const std::invalid_argument& e) {
        usage(e.what());
      }
      setenv("VOCANTA_WHISPER_PRECISION", v.c_str(), 1);
    } else if (arg == "--isa") {
      const std::string v = value();
      try {
        parseIsa(v);
      } catch (const std::invalid_argument& e) {
        usage(e.what());
      }
      setenv("VOCANTA_WHISPER_ISA", v.c_str(), 1);
    } else if (arg == "--random") {
      a.randomConfig = value();
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg.starts_with("--")) {
      usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (a.randomConfig.empty()) {
    if (positional.empty() || positional.size() > 2) usage("give a model folder and a WAV file");
    a.folder = positional[0];
    if (positional.size() < 2) usage("give a WAV file");
    a.wav = positional[1];
  } else {
    if (positional.size() > 1) usage("with --random, give at most a WAV file");
    if (!positional.empty()) a.wav = positional[0];
  }
  return a;
}

std::vector<float> generatedAudio() {
  std::vector<float> s(480000);
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = i / 16000.0;
    const double f = 180 + 60 * std::sin(2 * std::numbers::pi * 0.5 * t);
    s[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * f * t) *
                              (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  try {
    std::vector<float> samples;
    if (!args.wav.empty()) {
      WavAudio audio = readWav(args.wav);
      if (audio.sampleRate != 16000) {
        throw std::runtime_error(args.wav + " is " + std::to_string(audio.sampleRate) +
                                 " Hz; 16 kHz is needed (for example: ffmpeg -i IN -ar 16000 "
                                 "-ac 1 OUT.wav)");
      }
      samples = std::move(audio.samples);
    } else {
      samples = generatedAudio();
    }

    const auto loadStart = std::chrono::steady_clock::now();
    auto recognizer = args.randomConfig.empty()
                          ? Recognizer::load(args.folder, args.threads)
                          : synthetic::randomRecognizer(args.randomConfig, 1, args.threads);
    const double loadMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart)
            .count();

    DecodingOptions options;
    options.language = args.language;
    options.detectLanguage = !args.language.has_value();
    if (args.noFallback) options.temperatureFallbackCount = 0;
    options.withoutTimestamps = args.noTimestamps;

    TranscriptionTrace trace;
    const auto results = recognizer->transcribe(samples, options, nullptr, nullptr, &trace);
    const Result& result = results.front();
    const double perToken = trace.decodedTokens > 0 ? trace.decoderMs / trace.decodedTokens : 0;

    if (args.json) {
      nlohmann::json out;
      out["mel_head"] = trace.melHead;
      out["mel_sum"] = trace.melSum;
      out["language"] = result.language;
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
        windows.push_back({{"seek_seconds", w.seekFrame * 0.01},
                           {"loudness_spread", w.loudnessSpread},
                           {"skipped_as_silence", w.skippedAsSilence},
                           {"attempts", attempts}});
      }
      out["windows"] = windows;
      nlohmann::json segments = nlohmann::json::array();
      for (const auto& s : result.segments) {
        segments.push_back({{"start", s.start}, {"end", s.end}, {"text", s.text}});
      }
      out["segments"] = segments;
      out["timings"] = {{"load_ms", loadMs},
                        {"mel_ms", trace.melMs},
                        {"encoder_ms", trace.encoderMs},
                        {"encoder_windows", trace.encoderWindows},
                        {"decoder_ms_per_token", perToken},
                        {"decoded_tokens", trace.decodedTokens},
                        {"total_ms", trace.totalMs}};
      out["threads"] = vocanta::whisper::blas::threadCount();
      out["openblas_coretype"] = vocanta::whisper::blas::coreType();
      out["cpu"] = cpuFeatures().model;
      out["isa"] = isaName(backend::isa());
      out["vector_isa"] = kernels::vectorLevel();
      out["precision"] = precisionName(recognizer->precision());
      out["matmul_impl"] = backend::matmulImplementation();
      // The decoder's own few-row products: 8-bit integer or half-float weights.
      out["decoder_kernel"] = recognizer->precision() == Precision::kInt8
                                  ? std::string("int8 ") + kernels::int8Kernel()
                                  : std::string("f16 ") + kernels::vectorLevel();
      std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
      for (const auto& s : result.segments) {
        std::printf("[%7.2f --> %7.2f] %s\n", s.start, s.end, s.text.c_str());
      }
      std::printf("language %s\n", result.language.c_str());
      std::printf(
          "load %.0f ms, mel %.1f ms, encoder %.0f ms (%d windows), decoder %.2f ms/token "
          "(%d tokens), total %.0f ms; %d threads, OpenBLAS core %s; %s products (%s, %s)\n",
          loadMs, trace.melMs, trace.encoderMs, trace.encoderWindows, perToken, trace.decodedTokens,
          trace.totalMs, vocanta::whisper::blas::threadCount(),
          vocanta::whisper::blas::coreType().empty() ? "(auto)"
                                                     : vocanta::whisper::blas::coreType().c_str(),
          precisionName(recognizer->precision()).c_str(), isaName(backend::isa()).c_str(),
          backend::matmulImplementation().c_str());
    }
  } catch (const std::exception& e) {
    std::cerr << "whisper-bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
