#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/whisper/model.h"

namespace vocanta::whisper {

// The text decoder with its key/value caches. One Decoder per transcription at a time; the
// weights must outlive it. Buffers are sized once here, so feeding allocates nothing.
class Decoder {
 public:
  explicit Decoder(const Weights& weights);

  // Computes every layer's cross-attention keys and values from encoder output
  // [maxSourcePositions][dModel], and clears the token cache.
  void setAudio(const float* encoderOut);
  // Forgets the tokens fed so far (the audio stays).
  void reset() { length_ = 0; }
  int length() const { return length_; }
  int maxLength() const { return weights_.config.maxTargetPositions; }
  int vocabSize() const { return weights_.config.vocabSize; }

  // Feeds tokens at positions length() .. length() + n - 1, extending the cache, and writes
  // the logits after fed token rows[j] into logits + j * vocabSize().
  // REQUIRES: setAudio() called; length() + tokens.size() <= maxLength(); at most
  // maxLength() tokens per call. Throws std::length_error past the context.
  void feed(std::span<const int> tokens, std::span<const int> rows, float* logits);

 private:
  // Per layer [head][position][headDim] (kernels::attendCached's layout), of T.
  template <typename T>
  struct Caches {
    std::vector<std::vector<T>> keys, values;            // ctx positions
    std::vector<std::vector<T>> crossKeys, crossValues;  // source positions
  };
  template <typename T>
  void setAudio(const float* encoderOut, Caches<T>& caches);
  template <typename T>
  void layers(int n, Caches<T>& caches);

  const Weights& weights_;
  int length_ = 0;
  // Half floats under BF16 and 8-bit weights; floats under FP32, where every intermediate of a
  // step stays single precision. Exactly one of the two is allocated.
  Caches<uint16_t> half_;
  Caches<float> full_;
  bool halfCaches_ = false;
  std::vector<float> x_, h_, q_, k_, v_, attn_, ffn_, row_, cross_;
};

}  // namespace vocanta::whisper
