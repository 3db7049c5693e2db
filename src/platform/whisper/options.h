#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vocanta::whisper {

// Recognition options. The defaults are the ones the service always uses.
struct DecodingOptions {
  std::optional<std::string> language;  // none: detect (when detectLanguage is on)
  bool detectLanguage = true;
  float temperature = 0.0f;
  float temperatureIncrementOnFallback = 0.2f;
  int temperatureFallbackCount = 5;
  int sampleLength = 0;  // tokens per window; 0: the recognizer's maximum token context
  int topK = 5;          // sampling above temperature 0 keeps this many candidates
  bool usePrefillPrompt = true;
  bool skipSpecialTokens = true;
  bool withoutTimestamps = false;
  float windowClipTime = 1.0f;  // seconds; a later window is not started on a shorter tail
  bool suppressBlank = false;
  std::vector<int> suppressTokens;  // extra ones; generation_config's list always applies
  float compressionRatioThreshold = 2.4f;
  float logProbThreshold = -1.0f;
  float firstTokenLogProbThreshold = -1.5f;
  float noSpeechThreshold = 0.6f;
  // Seeds the draws of sampling above temperature 0, afresh for every transcribe() call, so a
  // transcript is repeatable. The service keeps the default; benchmarks vary it to tell a
  // draw's luck from a rule's effect.
  unsigned sampleSeed = 0x5eed;
};

// A recognised stretch of speech, times in seconds from the first sample of the input.
struct Segment {
  float start = 0;
  float end = 0;
  std::string text;
};

struct Result {
  std::vector<Segment> segments;
  std::string language;  // language code, e.g. "en"
};

}  // namespace vocanta::whisper
