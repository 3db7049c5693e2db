#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/whisper/encoder_attention.h"
#include "platform/whisper/model.h"

namespace vocanta::whisper {

// The audio encoder: two GELU convolutions, positions, pre-norm transformer blocks, final norm.
// Holds its own scratch space: one Encoder per thread of use. The weights must outlive it.
class Encoder {
 public:
  explicit Encoder(const Weights& weights);

  int inputFrames() const { return 2 * weights_.config.maxSourcePositions; }
  int outputFrames() const { return weights_.config.maxSourcePositions; }

  // mel: [numMelBins][inputFrames()]; out: [outputFrames()][dModel].
  // REQUIRES: blas::initialize().
  void run(const float* mel, float* out);

 private:
  const Weights& weights_;
  std::vector<float> x_, h_, q_, k_, v_, attn_, ffn_, scores_, columns_;
  std::vector<uint16_t> rounded_;  // BF16 products: normalised rows, rounded once for all readers
  std::unique_ptr<EncoderAttention> attention_;  // with packed weights
};

}  // namespace vocanta::whisper
