#pragma once

#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/whisper/options.h"
#include "platform/whisper/tokenizer.h"

namespace vocanta::whisper {

// What the decoding loop needs of a text decoder (the real one, or a scripted one in tests).
class TokenModel {
 public:
  virtual ~TokenModel() = default;
  virtual int vocabSize() const = 0;
  virtual int maxLength() const = 0;
  // Forgets the tokens fed so far.
  virtual void reset() = 0;
  // Feeds tokens after the ones fed so far; writes the logits after tokens[rows[j]] into
  // logits + j * vocabSize().
  virtual void feed(std::span<const int> tokens, std::span<const int> rows, float* logits) = 0;
};

// One decoding pass over a window at one temperature.
struct Attempt {
  float temperature = 0;
  std::vector<int> tokens;  // sampled tokens, without the end of text
  double sumLogProb = 0;
  double avgLogProb = 0;  // sumLogProb / (tokens + 1)
  double firstTokenLogProb = 0;
  float noSpeechProb = 0;
  float compressionRatio = 0;
  bool stopped = false;  // the progress callback asked to stop
};

// Fixed inputs of the decoding passes of one transcription.
struct DecodeSetup {
  std::vector<int> prefill;          // start of transcript, language, task[, no timestamps]
  std::vector<int> suppress;         // always suppressed
  std::vector<int> suppressAtBegin;  // suppressed at the first sampled token (suppress blank)
  bool timestamps = true;
  int sampleLength = 224;
  int topK = 5;
};

// Called after every sampled token with the tokens so far; returns true to stop.
using TokenObserver = std::function<bool(std::span<const int> tokens)>;
// Text of sampled tokens, for the compression ratio.
using TextOf = std::function<std::string(std::span<const int> tokens)>;

// Logit rules, applied in this order at every step.
void suppressTokens(std::span<float> logits, std::span<const int> ids);
// Timestamps come in pairs around text, never decrease, and the first token is one; when
// the timestamps together are likelier than any single text token, a timestamp is forced.
// `sampled` are the tokens after the prefill. `work` holds logits.size() floats.
void applyTimestampRules(std::span<float> logits, std::span<const int> sampled,
                         const SpecialTokens& specials, std::span<float> work);
// Greedy at temperature 0, else a draw from the top-k of softmax(logits / temperature).
int selectToken(std::span<const float> logits, float temperature, int topK, std::mt19937& rng);
// len(text) / len(zlib(text)), as the reference transcriber computes it.
float compressionRatio(const std::string& text);

// The suppression list the loop uses: generation_config's list, the caller's extra ones and
// the task and start tokens the model must never produce after the prefill.
std::vector<int> suppressionList(const std::vector<int>& fromConfig, const std::vector<int>& extra,
                                 const SpecialTokens& specials, bool withoutTimestamps,
                                 int vocabSize);

// The most likely language token after the start of transcript, or -1 without languages.
int detectLanguage(TokenModel& model, const SpecialTokens& specials);

Attempt decodeAttempt(TokenModel& model, const DecodeSetup& setup, const SpecialTokens& specials,
                      float temperature, std::mt19937& rng, const TextOf& textOf,
                      const TokenObserver& observer);

// Whether an attempt is to be retried at the next temperature.
bool needsFallback(const Attempt& attempt, const DecodingOptions& options);

// Attempts at rising temperatures until one passes (chosenAttempt picks the result).
std::vector<Attempt> decodeWithFallback(TokenModel& model, const DecodeSetup& setup,
                                        const SpecialTokens& specials,
                                        const DecodingOptions& options, std::mt19937& rng,
                                        const TextOf& textOf, const TokenObserver& observer);

// The attempt a window keeps: the last one when it passed (or was stopped). When every
// temperature failed, the last is usually the worst (the hottest draw): then the one with the
// best average log probability among those that did not repeat themselves (compression ratio
// within the threshold), or among all when every one repeated.
const Attempt& chosenAttempt(const std::vector<Attempt>& attempts, const DecodingOptions& options);

// Whether a window holds no speech and is skipped.
bool isSilentWindow(const Attempt& attempt, const DecodingOptions& options);

// Segments of a window's tokens (times relative to the window start, in seconds) and how
// many mel frames the seek advances: to the last complete timestamp, where decoding resumes,
// or the whole `windowFrames` when no segment was closed. A window that ends with a single
// timestamp (the model's sign that no more speech follows in it) resumes there too rather than
// skipping the rest: speech after a shortened pause may still follow, and the caller's gates
// tell silence apart.
//
// The resume is taken only where more than kResumedInputFrames of the input remain after the
// timestamp (the caller's check; otherwise the rest of the window is skipped). A chunk's last
// sentence is followed by a second of context, and a checkpoint's closing timestamp there
// leaves 1.00 to 1.24 s: in it large-v3-turbo wrote "Okay. you", "Voila. Merci.", "Gracias."
// and "Let's do it." with a no-speech probability of 0.000 and, for "Merci." and "Gracias.", an
// average log probability of -0.58 and -0.37, which no gate on the attempt could refuse without
// refusing real speech (tiny's resumed sentence decodes at -0.58), nor the loudness spread
// (0.05 to 0.40 there, speech 0.085 and up). The speech the resume exists for, a sentence after
// a pause shortened to a second, left 4.16 to 5.16 s with tiny, base and turbo. 2 s is the
// second of context, the timestamp's slack of a quarter second, and room; what it gives up is a
// last utterance of under a second or so after a shortened pause, which is skipped as it was
// before resuming existed.
inline constexpr int kResumedInputFrames = 200;  // 2 s of 10 ms frames
struct WindowSplit {
  struct Piece {
    float start = 0;
    float end = 0;
    std::vector<int> tokens;
  };
  std::vector<Piece> pieces;
  int advanceFrames = 0;
  // The window ended with a single timestamp before its end, and decoding resumes there.
  bool resumesInside = false;
};
WindowSplit splitWindow(std::span<const int> tokens, const SpecialTokens& specials,
                        int windowFrames);

}  // namespace vocanta::whisper
