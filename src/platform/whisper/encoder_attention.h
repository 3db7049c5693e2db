#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/whisper/backend.h"

namespace vocanta::whisper {

// The encoder's self-attention through oneDNN, in FP32 or BF16 (FP32 accumulation and
// softmax). The queries are first laid out one contiguous block per head (pre-scaled, and
// rounded to BF16 on that path), the keys and values of each head laid out once the way
// oneDNN's kernels read them (by our own loops in BF16, by oneDNN's reorder otherwise); then each
// thread takes (head, block of queries) pairs: scores of the block against every key, softmax, and
// the weighted sum of values, with the block's scores kept in the core's cache: the whole score
// matrix is never written out. In BF16 the softmax rounds its exponentials as it makes them and the
// block's output rows are normalised after the product. One instance per encoder (it holds the
// working memory).
class EncoderAttention {
 public:
  EncoderAttention(Precision precision, int positions, int heads, int headDim);
  ~EncoderAttention();

  // q, k, v and out are [positions][heads * headDim].
  void run(const float* q, const float* k, const float* v, float* out);

  // Whether the keys and values are laid out by our own code (BF16, in the one blocked layout
  // it knows) rather than by oneDNN's reorder.
  bool packsOwnLayout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vocanta::whisper
