#include "platform/whisper/recognizer.h"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "base/text.h"
#include "platform/os/elapsed.h"
#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/decoder.h"
#include "platform/whisper/decoding.h"
#include "platform/whisper/encoder.h"
#include "platform/whisper/mel.h"
#include "platform/whisper/model.h"
#include "platform/whisper/safetensors.h"
#include "platform/whisper/tokenizer.h"

namespace vocanta::whisper {

struct Model {
  ModelConfig config;
  AudioConfig audio;
  GenerationConfig generation;
  Tokenizer tokenizer;
  SpecialTokens specials;
  Weights weights;
  MelFrontEnd mel;
};

// Working memory of one transcription, kept between calls to avoid re-faulting it in.
struct Session {
  explicit Session(const Weights& weights) : encoder(weights), decoder(weights) {}
  Encoder encoder;
  Decoder decoder;
  std::vector<float> window;
  std::vector<float> encoded;
};

namespace {

using Clock = std::chrono::steady_clock;

class DecoderModel : public TokenModel {
 public:
  DecoderModel(Decoder& decoder, TranscriptionTrace& trace) : decoder_(decoder), trace_(trace) {}
  int vocabSize() const override { return decoder_.vocabSize(); }
  int maxLength() const override { return decoder_.maxLength(); }
  void reset() override { decoder_.reset(); }
  void feed(std::span<const int> tokens, std::span<const int> rows, float* logits) override {
    const auto start = Clock::now();
    decoder_.feed(tokens, rows, logits);
    trace_.decoderMs += 1000 * os::secondsSince(start);
    trace_.decodedTokens += static_cast<int>(tokens.size());
  }

 private:
  Decoder& decoder_;
  TranscriptionTrace& trace_;
};

void checkShapes(const ModelConfig& config, const AudioConfig& audio, const std::string& folder) {
  if (audio.featureSize != config.numMelBins) {
    throw std::runtime_error("bad model files in " + folder +
                             ": feature_size differs from num_mel_bins");
  }
  if (audio.nbMaxFrames != 2 * config.maxSourcePositions) {
    throw std::runtime_error("bad model files in " + folder +
                             ": nb_max_frames is not twice max_source_positions");
  }
  if (config.maxTargetPositions < 8) {
    throw std::runtime_error("bad model files in " + folder + ": max_target_positions too small");
  }
}

// "en", "EN", "en-US" and "zh_TW" name languages the model knows by their first part. An
// English-only checkpoint knows English alone, without a token for it (-1).
int languageToken(const SpecialTokens& specials, const std::string& code) {
  const std::string base = text::asciiLower(code.substr(0, code.find_first_of("-_")));
  if (!specials.multilingual) {
    if (base == "en") return -1;
    throw std::invalid_argument("unsupported language for an English-only model: " + code);
  }
  if (auto id = specials.languageToken(code)) return *id;
  if (auto id = specials.languageToken(base)) return *id;
  throw std::invalid_argument("unsupported language: " + code);
}

// The files are read smallest first and each checked against the ones before, so a folder
// whose shapes disagree is refused before its tokenizer or weights take any memory: the
// safetensors header is checked against config.json before the tokenizer is read, and the
// tokenizer's ids are bounded by config.json's vocabulary.
std::unique_ptr<Recognizer> loadFolder(const std::filesystem::path& folder, int threads) {
  blas::initialize(threads);
  const auto configPath = folder / "config.json";
  const auto audioPath = folder / "preprocessor_config.json";
  const auto generationPath = folder / "generation_config.json";
  const ModelConfig config =
      parseModelConfig(readJsonFile(configPath, kConfigJsonLimits), configPath.string());
  const AudioConfig audio =
      parseAudioConfig(readJsonFile(audioPath, kConfigJsonLimits), audioPath.string());
  GenerationConfig generation = parseGenerationConfig(
      readJsonFile(generationPath, kConfigJsonLimits), generationPath.string());
  checkShapes(config, audio, folder.string());
  checkGenerationConfig(generation, config, generationPath.string());
  const SafetensorsFile file = SafetensorsFile::open(folder / "model.safetensors");
  checkLayout(config, file);
  Tokenizer tokenizer = Tokenizer::load(folder, config.vocabSize);
  const SpecialTokens specials = findSpecialTokens(tokenizer, generation, config.vocabSize);
  Weights weights = buildWeights(config, fileSource(file), true, backend::requestedPrecision(),
                                 file.find(kOutputProjection) != nullptr);
  auto model = std::make_unique<Model>(Model{config, audio, std::move(generation),
                                             std::move(tokenizer), specials, std::move(weights),
                                             MelFrontEnd(audio, config.numMelBins)});
  return std::make_unique<Recognizer>(std::move(model));
}

}  // namespace

Recognizer::Recognizer(std::unique_ptr<Model> model) : model_(std::move(model)) {
  session_ = std::make_unique<Session>(model_->weights);
  maxTokenContext_ = model_->config.maxTargetPositions / 2;
}

Recognizer::~Recognizer() = default;

std::unique_ptr<Recognizer> Recognizer::load(const std::filesystem::path& folder, int threads) {
  if (!std::filesystem::is_directory(folder)) {
    throw std::runtime_error("model folder not found: " + folder.string());
  }
  try {
    return loadFolder(folder, threads);
  } catch (...) {
    // A refused folder may have cost large temporaries (a tokenizer's tables, a tensor's
    // conversion); give their pages back as a successful load does.
    malloc_trim(0);
    throw;
  }
}

std::unique_ptr<Recognizer> Recognizer::fromParts(const ModelConfig& config,
                                                  const AudioConfig& audio,
                                                  GenerationConfig generation, Tokenizer tokenizer,
                                                  const TensorSource& weights,
                                                  const std::string& origin, int threads) {
  blas::initialize(threads);
  checkShapes(config, audio, origin);
  const SpecialTokens specials = findSpecialTokens(tokenizer, generation, config.vocabSize);
  Weights built = buildWeights(config, weights, true, backend::requestedPrecision());
  auto model = std::make_unique<Model>(Model{config, audio, std::move(generation),
                                             std::move(tokenizer), specials, std::move(built),
                                             MelFrontEnd(audio, config.numMelBins)});
  return std::make_unique<Recognizer>(std::move(model));
}

void Recognizer::unload() {
  MutexLock guard(lock_);
  session_.reset();
  model_.reset();
}

bool Recognizer::loaded() const {
  MutexLock guard(lock_);
  return model_ != nullptr;
}

Precision Recognizer::precision() const {
  MutexLock guard(lock_);
  return model_ ? model_->weights.precision : Precision::kF32;
}

size_t Recognizer::parameterCount() const {
  MutexLock guard(lock_);
  return model_ ? model_->weights.parameterCount() : 0;
}

std::vector<Result> Recognizer::transcribe(std::span<const float> samples,
                                           const DecodingOptions& options,
                                           const ProgressCallback& progress,
                                           const SegmentCallback& segments,
                                           TranscriptionTrace* traceOut) {
  MutexLock guard(lock_);
  if (!model_) throw std::runtime_error("the recognizer has been unloaded");
  const auto started = Clock::now();
  const Model& m = *model_;
  Session& s = *session_;
  TranscriptionTrace localTrace;
  TranscriptionTrace& trace = traceOut != nullptr ? *traceOut : localTrace;
  trace = TranscriptionTrace{};
  const SpecialTokens& sp = m.specials;

  int languageId = -1;
  if (options.language && !options.language->empty()) {
    languageId = languageToken(sp, *options.language);
  } else if (!options.detectLanguage && !sp.languages.empty()) {
    languageId = sp.languageToken("en").value_or(sp.languages.front().second);
  }

  // Log-mel of the input followed by one window of silence, as the reference transcriber
  // computes it (the last frames of the input reach into that silence).
  auto start = Clock::now();
  int frames = 0;
  const std::vector<float> mel =
      m.mel.compute(samples, static_cast<size_t>(m.audio.nSamples), &frames);
  trace.melMs = 1000 * os::secondsSince(start);
  const int windowFrames = m.audio.nbMaxFrames;
  const int contentFrames = frames - windowFrames;
  const int nMels = m.config.numMelBins;
  s.window.resize(static_cast<size_t>(nMels) * windowFrames);
  s.encoded.resize(static_cast<size_t>(m.config.maxSourcePositions) * m.config.dModel);
  // A window reaching past the input is padded with zeros of the normalised log-mel, as the
  // reference transcriber pads it. The frames of the silence after the input would tell the
  // model where the input stops, and some checkpoints then end their first segment there: the
  // small checkpoint gave "And so it begins." for all of a 19 s recording of six sentences.
  auto cutWindow = [&](int seek) {
    const int real = std::clamp(contentFrames - seek, 0, windowFrames);
    for (int b = 0; b < nMels; ++b) {
      float* row = s.window.data() + static_cast<size_t>(b) * windowFrames;
      std::copy_n(mel.data() + static_cast<size_t>(b) * frames + seek, real, row);
      std::fill(row + real, row + windowFrames, 0.0f);
    }
  };
  cutWindow(0);
  for (int f = 0; f < std::min(10, windowFrames); ++f) trace.melHead.push_back(s.window[f]);
  for (float v : s.window) trace.melSum += v;

  const int sampleLength =
      std::min(options.sampleLength > 0 ? options.sampleLength : maxTokenContext_,
               m.config.maxTargetPositions - 4);
  DecodeSetup setup;
  setup.timestamps = !options.withoutTimestamps;
  setup.sampleLength = sampleLength;
  setup.topK = options.topK;
  setup.suppress = suppressionList(m.generation.suppressTokens, options.suppressTokens, sp,
                                   options.withoutTimestamps, m.config.vocabSize);
  if (options.suppressBlank) {
    setup.suppressAtBegin = m.generation.beginSuppressTokens;
    if (setup.suppressAtBegin.empty()) {
      if (auto space = m.tokenizer.find(byteLevel(" "))) {
        setup.suppressAtBegin.push_back(*space);
      }
      setup.suppressAtBegin.push_back(sp.eot);
    }
  }

  auto textTokens = [&sp](std::span<const int> tokens) {
    std::vector<int> text;
    for (int t : tokens) {
      if (t < sp.eot) text.push_back(t);
    }
    return text;
  };
  const TextOf textOf = [&](std::span<const int> tokens) {
    return m.tokenizer.decode(textTokens(tokens), true);
  };
  TokenObserver observer;
  if (progress) {
    observer = [&](std::span<const int> tokens) {
      const auto stop = progress(m.tokenizer.decode(textTokens(tokens), true, true));
      return stop.value_or(false);
    };
  }

  DecoderModel model(s.decoder, trace);
  std::mt19937 rng(options.sampleSeed);
  Result result;
  bool stopped = false;
  const int clipFrames = static_cast<int>(options.windowClipTime * 100.0f);
  for (int seek = 0; seek < contentFrames && !stopped;) {
    if (seek > 0 && contentFrames - seek < clipFrames) break;
    const int segmentFrames = std::min(windowFrames, contentFrames - seek);
    // Silence, steady noise and tones are not decoded: the models hear speech in them ("you",
    // "Thank you for watching!") with a confidence the no-speech rule lets through.
    const float spread = loudnessSpread(mel.data(), nMels, frames, seek, segmentFrames);
    if (segmentFrames >= 10 && spread < kSteadySoundSpread) {
      TranscriptionTrace::WindowTrace window;
      window.seekFrame = seek;
      window.loudnessSpread = spread;
      window.skippedAsSilence = true;
      trace.windows.push_back(std::move(window));
      seek += segmentFrames;
      continue;
    }
    if (seek > 0) cutWindow(seek);
    start = Clock::now();
    s.encoder.run(s.window.data(), s.encoded.data());
    trace.encoderMs += 1000 * os::secondsSince(start);
    ++trace.encoderWindows;
    s.decoder.setAudio(s.encoded.data());

    if (languageId < 0 && !sp.languages.empty()) languageId = detectLanguage(model, sp);
    if (result.language.empty()) {
      result.language = languageId >= 0 ? sp.languageCode(languageId) : "en";
    }
    setup.prefill = {sp.sot};
    if (sp.multilingual) {
      if (languageId >= 0) setup.prefill.push_back(languageId);
      setup.prefill.push_back(sp.transcribe);
    }
    if (options.withoutTimestamps) setup.prefill.push_back(sp.noTimestamps);

    const std::vector<Attempt> attempts =
        decodeWithFallback(model, setup, sp, options, rng, textOf, observer);
    const Attempt& chosen = chosenAttempt(attempts, options);
    TranscriptionTrace::WindowTrace window;
    window.seekFrame = seek;
    window.loudnessSpread = spread;
    window.prompt = setup.prefill;
    for (const Attempt& a : attempts) {
      window.attempts.push_back(
          {a.temperature, a.tokens, a.avgLogProb, a.compressionRatio, a.noSpeechProb});
    }
    stopped = chosen.stopped;
    if (isSilentWindow(chosen, options)) {
      window.skippedAsSilence = true;
      trace.windows.push_back(std::move(window));
      seek += segmentFrames;
      continue;
    }
    trace.windows.push_back(std::move(window));

    const WindowSplit split = splitWindow(chosen.tokens, sp, segmentFrames);
    const float offset = seek * 0.01f;
    // Where the input ends inside this window: the model may place text in the padding after
    // it (random weights do so at once, published checkpoints on a hallucinated tail). Such a
    // segment holds nothing of the input and is dropped; an end past it is brought back to it.
    const float inputEnd = offset + segmentFrames * 0.01f;
    std::vector<std::vector<int>> runs;
    for (const auto& piece : split.pieces) {
      runs.push_back(options.skipSpecialTokens ? textTokens(piece.tokens) : piece.tokens);
    }
    const std::vector<std::string> texts = m.tokenizer.decodeRuns(runs, options.skipSpecialTokens);
    std::vector<Segment> confirmed;
    for (size_t i = 0; i < split.pieces.size(); ++i) {
      const auto& piece = split.pieces[i];
      Segment segment;
      segment.start = offset + piece.start;
      segment.end = std::min(offset + piece.end, inputEnd);
      if (segment.start >= inputEnd) continue;
      segment.text = texts[i];
      // Instantaneous or empty segments carry nothing a reader could use.
      const bool blank = std::all_of(segment.text.begin(), segment.text.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c));
      });
      if (blank || segment.end <= segment.start) continue;
      confirmed.push_back(std::move(segment));
    }
    if (!confirmed.empty()) {
      if (segments) segments(confirmed);
      result.segments.insert(result.segments.end(), confirmed.begin(), confirmed.end());
    }
    // Every window moves the seek forward; a tail shorter than the clip time is not decoded
    // (the check at the top of the loop), so a window that ended before the input's end is
    // followed by another only where at least that much input remains.
    // A resume that leaves no more than the context after a chunk's last sentence skips the
    // rest of the window instead: the models write words into that second (see splitWindow).
    if (split.resumesInside &&
        contentFrames - (seek + split.advanceFrames) <= kResumedInputFrames) {
      seek += segmentFrames;
    } else {
      seek += split.advanceFrames;
    }
  }
  if (result.language.empty()) {
    result.language = languageId >= 0 ? sp.languageCode(languageId) : "en";
  }
  trace.language = result.language;
  trace.totalMs = 1000 * os::secondsSince(started);
  return {result};
}

}  // namespace vocanta::whisper
