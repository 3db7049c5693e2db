#include "platform/whisper/decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/whisper/kernels.h"

namespace vocanta::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kSecondsPerTimestamp = 0.02f;
constexpr int kFramesPerTimestamp = 2;
constexpr float kSecondsPerFrame = 0.01f;

void logSoftmax(std::span<const float> logits, std::span<float> out) {
  const float lse = kernels::logSumExp(logits.data(), logits.size());
  for (size_t i = 0; i < logits.size(); ++i) out[i] = logits[i] - lse;
}

}  // namespace

void suppressTokens(std::span<float> logits, std::span<const int> ids) {
  for (int id : ids) {
    if (id >= 0 && static_cast<size_t>(id) < logits.size()) logits[id] = kNegInf;
  }
}

void applyTimestampRules(std::span<float> logits, std::span<const int> sampled,
                         const SpecialTokens& specials, std::span<float> work) {
  const int begin = specials.timestampBegin;
  const auto vocab = static_cast<int>(logits.size());
  if (specials.noTimestamps >= 0 && specials.noTimestamps < vocab) {
    logits[specials.noTimestamps] = kNegInf;
  }
  auto isTimestamp = [begin](int t) { return t >= begin; };
  const size_t n = sampled.size();
  const bool lastWasTimestamp = n >= 1 && isTimestamp(sampled[n - 1]);
  const bool penultimateWasTimestamp = n < 2 || isTimestamp(sampled[n - 2]);
  if (lastWasTimestamp) {
    if (penultimateWasTimestamp) {
      std::fill(logits.begin() + begin, logits.end(), kNegInf);  // text must follow
    } else {
      std::fill(logits.begin(), logits.begin() + specials.eot, kNegInf);  // no text now
    }
  }
  int lastTimestamp = -1;
  for (size_t i = n; i-- > 0;) {
    if (isTimestamp(sampled[i])) {
      lastTimestamp = sampled[i];
      break;
    }
  }
  if (lastTimestamp >= 0) {
    // Timestamps never decrease; a closing timestamp may repeat the opening one only when it
    // closes an empty pair, otherwise the next one must be strictly later.
    const int limit =
        lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
    std::fill(logits.begin() + begin, logits.begin() + std::min(limit, vocab), kNegInf);
  }
  if (n == 0) std::fill(logits.begin(), logits.begin() + begin, kNegInf);

  logSoftmax(logits, work);
  const float timestampLogProb = kernels::logSumExp(work.data() + begin, vocab - begin);
  const float bestText = *std::max_element(work.begin(), work.begin() + begin);
  if (timestampLogProb > bestText) std::fill(logits.begin(), logits.begin() + begin, kNegInf);
}

int selectToken(std::span<const float> logits, float temperature, int topK, std::mt19937& rng) {
  if (temperature <= 0.0f || topK == 1) {
    return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  const int k = std::max(1, std::min<int>(topK > 0 ? topK : static_cast<int>(logits.size()),
                                          static_cast<int>(logits.size())));
  // Partial selection of the k best without allocating: small k, linear scans.
  int best[64];
  const int kept = std::min(k, 64);
  int count = 0;
  for (int i = 0; i < static_cast<int>(logits.size()); ++i) {
    if (logits[i] == kNegInf) continue;
    if (count < kept) {
      best[count++] = i;
    } else {
      int worst = 0;
      for (int j = 1; j < count; ++j) {
        if (logits[best[j]] < logits[best[worst]]) worst = j;
      }
      if (logits[i] > logits[best[worst]]) best[worst] = i;
    }
  }
  if (count == 0) return 0;
  float top = kNegInf;
  for (int j = 0; j < count; ++j) top = std::max(top, logits[best[j]]);
  double weights[64];
  double total = 0;
  for (int j = 0; j < count; ++j) {
    weights[j] = std::exp(static_cast<double>(logits[best[j]] - top) / temperature);
    total += weights[j];
  }
  double draw = std::uniform_real_distribution<double>(0.0, total)(rng);
  for (int j = 0; j < count; ++j) {
    draw -= weights[j];
    if (draw < 0) return best[j];
  }
  return best[count - 1];
}

float compressionRatio(const std::string& text) {
  if (text.empty()) return 0.0f;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> packed(size);
  if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return 0.0f;
  }
  return static_cast<float>(text.size()) / static_cast<float>(size);
}

std::vector<int> suppressionList(const std::vector<int>& fromConfig, const std::vector<int>& extra,
                                 const SpecialTokens& specials, bool withoutTimestamps,
                                 int vocabSize) {
  std::vector<int> ids = fromConfig;
  ids.insert(ids.end(), extra.begin(), extra.end());
  for (int id : {specials.transcribe, specials.translate, specials.sot, specials.startOfPrev,
                 specials.startOfLm, specials.noSpeech}) {
    ids.push_back(id);
  }
  if (withoutTimestamps) {
    for (int id = specials.timestampBegin; id < vocabSize; ++id) ids.push_back(id);
  }
  std::erase_if(ids, [vocabSize](int id) { return id < 0 || id >= vocabSize; });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

int detectLanguage(TokenModel& model, const SpecialTokens& specials) {
  if (specials.languages.empty()) return -1;
  std::vector<float> logits(model.vocabSize());
  model.reset();
  const int sot = specials.sot;
  const int row = 0;
  model.feed(std::span<const int>(&sot, 1), std::span<const int>(&row, 1), logits.data());
  int best = specials.languages.front().second;
  for (const auto& [code, id] : specials.languages) {
    if (logits[id] > logits[best]) best = id;
  }
  return best;
}

Attempt decodeAttempt(TokenModel& model, const DecodeSetup& setup, const SpecialTokens& specials,
                      float temperature, std::mt19937& rng, const TextOf& textOf,
                      const TokenObserver& observer) {
  Attempt attempt;
  attempt.temperature = temperature;
  const int vocab = model.vocabSize();
  const int sampleLength =
      std::min(setup.sampleLength, model.maxLength() - static_cast<int>(setup.prefill.size()));
  attempt.tokens.reserve(std::max(sampleLength, 0));
  std::vector<float> logits(2 * static_cast<size_t>(vocab));
  std::vector<float> work(vocab);
  std::span<float> last(logits.data(), vocab);

  model.reset();
  // The start of transcript's row gives the no-speech probability.
  const auto sotAt = std::find(setup.prefill.begin(), setup.prefill.end(), specials.sot);
  const int sotRow =
      sotAt == setup.prefill.end() ? 0 : static_cast<int>(sotAt - setup.prefill.begin());
  const int rows[2] = {sotRow, static_cast<int>(setup.prefill.size()) - 1};
  model.feed(setup.prefill, std::span<const int>(rows, 2), logits.data());
  if (specials.noSpeech >= 0) {
    std::span<const float> atSot(logits.data(), vocab);
    const float lse = kernels::logSumExp(atSot.data(), vocab);
    attempt.noSpeechProb = std::exp(atSot[specials.noSpeech] - lse);
  }
  std::copy_n(logits.data() + vocab, vocab, logits.data());

  for (int step = 0; step < sampleLength; ++step) {
    suppressTokens(last, setup.suppress);
    if (step == 0) suppressTokens(last, setup.suppressAtBegin);
    if (setup.timestamps) applyTimestampRules(last, attempt.tokens, specials, work);
    logSoftmax(last, work);
    const int token = selectToken(last, temperature, setup.topK, rng);
    const double logProb = work[token];
    attempt.sumLogProb += logProb;
    if (step == 0) attempt.firstTokenLogProb = logProb;
    if (token == specials.eot) break;
    attempt.tokens.push_back(token);
    if (observer && observer(attempt.tokens)) {
      attempt.stopped = true;
      break;
    }
    if (step + 1 == sampleLength) break;
    const int row = 0;
    model.feed(std::span<const int>(&token, 1), std::span<const int>(&row, 1), last.data());
  }
  attempt.avgLogProb = attempt.sumLogProb / (static_cast<double>(attempt.tokens.size()) + 1.0);
  attempt.compressionRatio = compressionRatio(textOf(attempt.tokens));
  return attempt;
}

bool needsFallback(const Attempt& a, const DecodingOptions& options) {
  bool fallback = false;
  if (a.compressionRatio > options.compressionRatioThreshold) fallback = true;
  if (a.avgLogProb < options.logProbThreshold) fallback = true;
  if (a.firstTokenLogProb < options.firstTokenLogProbThreshold) fallback = true;
  // A silent window is skipped rather than retried.
  if (a.noSpeechProb > options.noSpeechThreshold && a.avgLogProb < options.logProbThreshold) {
    fallback = false;
  }
  return fallback;
}

std::vector<Attempt> decodeWithFallback(TokenModel& model, const DecodeSetup& setup,
                                        const SpecialTokens& specials,
                                        const DecodingOptions& options, std::mt19937& rng,
                                        const TextOf& textOf, const TokenObserver& observer) {
  std::vector<Attempt> attempts;
  const int tries = options.temperatureIncrementOnFallback > 0.0f
                        ? 1 + std::max(0, options.temperatureFallbackCount)
                        : 1;
  for (int i = 0; i < tries; ++i) {
    const float temperature = options.temperature + i * options.temperatureIncrementOnFallback;
    attempts.push_back(decodeAttempt(model, setup, specials, temperature, rng, textOf, observer));
    if (attempts.back().stopped || !needsFallback(attempts.back(), options)) break;
  }
  return attempts;
}

const Attempt& chosenAttempt(const std::vector<Attempt>& attempts, const DecodingOptions& options) {
  const Attempt& last = attempts.back();
  if (last.stopped || !needsFallback(last, options)) return last;
  const Attempt* best = nullptr;
  for (const bool anyRatio : {false, true}) {
    for (const Attempt& a : attempts) {
      if (!anyRatio && a.compressionRatio > options.compressionRatioThreshold) continue;
      if (best == nullptr || a.avgLogProb > best->avgLogProb) best = &a;
    }
    if (best != nullptr) break;
  }
  return *best;
}

bool isSilentWindow(const Attempt& a, const DecodingOptions& options) {
  return a.noSpeechProb > options.noSpeechThreshold && !(a.avgLogProb > options.logProbThreshold);
}

WindowSplit splitWindow(std::span<const int> tokens, const SpecialTokens& specials,
                        int windowFrames) {
  WindowSplit split;
  const int begin = specials.timestampBegin;
  auto isTimestamp = [begin](int t) { return t >= begin; };
  const size_t n = tokens.size();
  const bool singleTimestampEnding =
      n >= 2 && !isTimestamp(tokens[n - 2]) && isTimestamp(tokens[n - 1]);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i) {
    if (isTimestamp(tokens[i - 1]) && isTimestamp(tokens[i])) cuts.push_back(i);
  }
  const float windowSeconds = windowFrames * kSecondsPerFrame;
  if (!cuts.empty()) {
    if (singleTimestampEnding) cuts.push_back(n);
    size_t last = 0;
    for (size_t cut : cuts) {
      WindowSplit::Piece piece;
      piece.tokens.assign(tokens.begin() + last, tokens.begin() + cut);
      piece.start = (piece.tokens.front() - begin) * kSecondsPerTimestamp;
      piece.end = (piece.tokens.back() - begin) * kSecondsPerTimestamp;
      split.pieces.push_back(std::move(piece));
      last = cut;
    }
    // Decoding resumes at the last complete timestamp: the opening one of a segment left
    // unfinished, or the closing one of the last segment.
    split.advanceFrames = (tokens[last - 1] - begin) * kFramesPerTimestamp;
  } else {
    float duration = windowSeconds;
    for (size_t i = n; i-- > 0;) {
      if (isTimestamp(tokens[i])) {
        if (tokens[i] != begin) duration = (tokens[i] - begin) * kSecondsPerTimestamp;
        break;
      }
    }
    WindowSplit::Piece piece;
    piece.start = 0;
    piece.end = duration;
    piece.tokens.assign(tokens.begin(), tokens.end());
    split.pieces.push_back(std::move(piece));
    split.advanceFrames =
        singleTimestampEnding ? (tokens[n - 1] - begin) * kFramesPerTimestamp : windowFrames;
  }
  // A window always moves the seek forward.
  if (split.advanceFrames <= 0) split.advanceFrames = windowFrames;
  split.resumesInside = singleTimestampEnding && split.advanceFrames < windowFrames;
  return split;
}

}  // namespace vocanta::whisper
