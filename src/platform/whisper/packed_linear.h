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
// INT8: the weights are quantized once, here, symmetric per output feature (as
// kernels::quantizeInt8). Where oneDNN's integer kernels have VNNI (AVX512-VNNI under the
// avx512_bf16 level or above, AMX-INT8), they are reordered into its blocked layout; each thread
// quantizes its rows (per row, kernels::quantizeRow) and the integer kernels sum them into 32
// bits, scaled back to floats in the engine's own pass. Below that level the 8-bit weights are
// kept as they are and widened to floats right before each FP32 product (oneDNN's integer
// kernels without VNNI saturate on full-range 8-bit operands).
// FP32: the weights stay half floats (when every value is one, as in the F16 checkpoints) and
// are widened into a scratch buffer right before the product, so no single-precision copy of
// the weights stays in memory.
class PackedLinear {
 public:
  PackedLinear();
  PackedLinear(PackedLinear&&) noexcept;
  PackedLinear& operator=(PackedLinear&&) noexcept;
  ~PackedLinear();

  // From w [out][in]. REQUIRES: precision is kF32, kBf16 or kInt8, and the engine's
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

  // The same with x already rounded to BF16 (floatToBf16), for products that share an input.
  // REQUIRES: precision() is kBf16.
  void applyBf16(const uint16_t* x, int rows, const float* bias, float* y, bool accumulate = false,
                 bool gelu = false) const;
  // The same with y written as BF16 (rounded to nearest even by oneDNN's kernels as they store
  // it), for a product whose output only feeds the next one.
  // REQUIRES: precision() is kBf16.
  void applyBf16ToBf16(const uint16_t* x, int rows, const float* bias, uint16_t* y,
                       bool gelu = false) const;

  // Whether the products take rows already quantized (applyQuantized): 8-bit weights on
  // oneDNN's integer kernels.
  bool takesQuantized() const;
  // The product of rows quantized by kernels::quantizeRow (stored with the 128 offset): xq
  // [rows][in] and the rows' scales xScale [rows], for products that share an input.
  // REQUIRES: takesQuantized().
  void applyQuantized(const uint8_t* xq, const float* xScale, int rows, const float* bias, float* y,
                      bool accumulate = false, bool gelu = false) const;
  // The same with the output (after bias and GELU) quantized per row into yq [rows][out] and
  // yScale [rows] as kernels::quantizeRow does (with the offset) while it is in the core's
  // cache, for a product whose output only feeds the next one. REQUIRES: takesQuantized().
  void applyQuantizedToQuantized(const uint8_t* xq, const float* xScale, int rows,
                                 const float* bias, bool gelu, uint8_t* yq, float* yScale) const;

 private:
  // x as floats, or `prepared` as BF16 rows; y as floats, or yBf16 as BF16 rows.
  void run(const float* x, const uint16_t* prepared, int rows, const float* bias, float* y,
           uint16_t* yBf16, bool accumulate, bool gelu) const;
  // x as floats, or xq/xScale quantized; y as floats, or yq/yScale quantized.
  void runInt8(const float* x, const uint8_t* xq, const float* xScale, int rows, const float* bias,
               float* y, bool accumulate, bool gelu, uint8_t* yq, float* yScale) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rounds to BF16 (nearest, ties to even; subnormals kept, NaN stays a quiet NaN), n values, in
// AVX-512 or AVX2 integer arithmetic under the engine's cap.
void floatToBf16(const float* in, uint16_t* out, size_t n);

}  // namespace vocanta::whisper
