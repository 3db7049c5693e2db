#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/whisper/backend.h"
#include "platform/whisper/config.h"
#include "platform/whisper/model.h"
#include "platform/whisper/options.h"
#include "platform/whisper/tokenizer.h"

namespace vocanta::whisper {

// Receives the partial text of the window being decoded after every token. Returning true
// stops the transcription after that token (the text so far is kept); nullopt or false go on.
using ProgressCallback = std::function<std::optional<bool>(const std::string& partialText)>;
// Receives the segments just confirmed (times from the first sample of the input).
using SegmentCallback = std::function<void(const std::vector<Segment>& confirmed)>;

// What happened inside one transcription, for measurements and diagnostics.
struct TranscriptionTrace {
  std::vector<float> melHead;  // mel bin 0, frames 0..9 of the first window
  double melSum = 0;           // sum of the first window's log-mel values
  std::string language;
  struct AttemptTrace {
    float temperature = 0;
    std::vector<int> tokens;
    double avgLogProb = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
  };
  struct WindowTrace {
    int seekFrame = 0;
    float loudnessSpread = 0;  // of the window's frames of input (mel.h)
    std::vector<int> prompt;   // the tokens the decoder was started with
    std::vector<AttemptTrace> attempts;
    bool skippedAsSilence = false;
  };
  std::vector<WindowTrace> windows;
  double melMs = 0;
  double encoderMs = 0;  // all windows
  int encoderWindows = 0;
  double decoderMs = 0;  // all tokens of all attempts, cross-attention set-up excluded
  int decodedTokens = 0;
  double totalMs = 0;
};

struct Model;    // loaded weights, tokenizer and configuration (immutable once loaded)
struct Session;  // per-transcription working memory

// A loaded Whisper checkpoint. Thread-safe: calls are serialised by an internal lock.
class Recognizer {
 public:
  // Loads a variant folder (config.json, generation_config.json, preprocessor_config.json,
  // model.safetensors in F32, F16 or BF16, tokenizer.json or vocab.json). Throws
  // std::runtime_error with a message naming the file on any missing or bad file. `threads`
  // fixes the process's matrix-product threads on first use (0: every CPU the process may use). The
  // products' precision comes from VOCANTA_WHISPER_PRECISION (backend::requestedPrecision;
  // unset: auto), the instruction-set cap from VOCANTA_WHISPER_ISA.
  static std::unique_ptr<Recognizer> load(const std::filesystem::path& folder, int threads = 0);
  // Builds a recognizer of parts already in memory (a generated vocabulary, a source of
  // weights) instead of a folder's files; `origin` names them in messages. The shapes of
  // `config` and `audio` are checked against each other as load() checks a folder's.
  static std::unique_ptr<Recognizer> fromParts(const ModelConfig& config, const AudioConfig& audio,
                                               GenerationConfig generation, Tokenizer tokenizer,
                                               const TensorSource& weights,
                                               const std::string& origin, int threads = 0);
  explicit Recognizer(std::unique_ptr<Model> model);
  ~Recognizer();

  // Transcribes 16 kHz mono samples (30 s or less in the service; longer input is decoded
  // window after window). Callbacks run on the calling thread while the recognizer is busy:
  // they must not call into it. Throws std::runtime_error after unload() and
  // std::invalid_argument for a language the model does not know ("en", "EN", "en-US" and
  // "zh_TW" name languages by their first part).
  // One result is returned; its segments are those the segment callback received.
  std::vector<Result> transcribe(std::span<const float> samples, const DecodingOptions& options,
                                 const ProgressCallback& progress, const SegmentCallback& segments,
                                 TranscriptionTrace* trace = nullptr) EXCLUDES(lock_);

  // Tokens one window may decode: half the decoder's context, as the reference decoder uses.
  int maxTokenContext() const { return maxTokenContext_; }
  // Frees the weights and working memory; idempotent. Waits for a running transcription.
  void unload() EXCLUDES(lock_);
  bool loaded() const EXCLUDES(lock_);
  size_t parameterCount() const EXCLUDES(lock_);
  // The precision the many-row products run in.
  Precision precision() const EXCLUDES(lock_);

 private:
  // Held for all of a transcription: the session's working memory serves one at a time.
  mutable Mutex lock_;
  std::unique_ptr<Model> model_ GUARDED_BY(lock_);
  std::unique_ptr<Session> session_ GUARDED_BY(lock_);
  int maxTokenContext_ = 0;  // set once by the constructor
};

}  // namespace vocanta::whisper
