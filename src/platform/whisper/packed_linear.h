#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/whisper/backend.h"

namespace vocanta::whisper {

// A projection's weights prepared for many-row products through oneDNN (the encoder and the
// cross-attention keys and values). The rows are split into one block per engine thread; each
// thread runs its block's product single-threaded, as the rest of the engine does, so products
// and element-wise work share one set of threads (and oneDNN's blocked kernels get the dense
// output rows they need).
// BF16: the weights are reordered once, here, into the blocked layout oneDNN's kernels read;
// each thread rounds its rows to BF16 and products accumulate in FP32.
// FP32: the weights stay half floats (when every value is one, as in the F16 checkpoints) and
// are widened into a scratch buffer right before the product, so no single-precision copy of
// the weights stays in memory.
class PackedLinear {
 public:
  PackedLinear();
  PackedLinear(PackedLinear&&) noexcept;
  PackedLinear& operator=(PackedLinear&&) noexcept;
  ~PackedLinear();

  // From w [out][in]. REQUIRES: precision is kF32 or kBf16, and the engine's
  // thread count is fixed (blas::initialize).
  static PackedLinear pack(const float* w, int out, int in, Precision precision);

  bool empty() const { return impl_ == nullptr; }
  int in() const;
  int out() const;
  Precision precision() const;
  size_t bytes() const;  // weight memory held
  // The oneDNN implementation of the last product made (e.g. "brg:avx512_core_amx"), or "".
  std::string implementation() const;

  // y [rows][out] = x [rows][in] W^T + bias (+ the old y when accumulate), then exact GELU when
  // gelu. bias may be null.
  void apply(const float* x, int rows, const float* bias, float* y, bool accumulate = false,
             bool gelu = false) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rounds to BF16 (nearest, ties to even), n values.
void floatToBf16(const float* in, uint16_t* out, size_t n);

}  // namespace vocanta::whisper
