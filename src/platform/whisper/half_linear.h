#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vocanta::whisper::kernels {

// Half-float weights W [out][in] as the products below read them: blocks of kHalfBlockRows
// output features, each block stored as groups of kHalfGroup inputs of its rows in turn
// (row 0 inputs 0..15, row 1 inputs 0..15, .., row 0 inputs 16..31, ..). A product then
// reads the weights strictly in order, one stream per thread (two adjacent blocks at once for
// long input rows), which the hardware prefetchers follow at full memory speed; row-major rows
// would be several short streams at once. Rows are padded with zeros up to a whole block and
// inputs up to a whole group.
constexpr int kHalfBlockRows = 4;
constexpr int kHalfGroup = 16;
size_t interleavedHalfSize(int out, int in);
// The interleaved form of row-major half floats w [out][in].
std::vector<uint16_t> interleaveHalf(const uint16_t* w, int out, int in);
// Stores row `row` of half floats src [in] into interleaved weights w with `in` inputs.
void storeInterleavedHalfRow(uint16_t* w, int in, int row, const uint16_t* src);
// Row `row` of interleaved weights with `in` inputs, widened to floats into dst [in].
void interleavedHalfRow(const uint16_t* w, int in, int row, float* dst);

// y [rows][out] = x [rows][in] * W^T (+ bias) (+ y when accumulate) with W [out][in] stored as
// interleaved half floats (above). Made for the decoder's one-token steps, which are bound by
// reading the weights: each weight is read once per call for up to four rows, and widened in
// registers (AVX-512 or AVX2 with F16C; a scalar loop elsewhere). Output features are spread
// over the engine threads. With gelu, exact GELU is applied to the result (after the bias).
void linearHalf(const float* x, int rows, int in, const uint16_t* w, const float* bias, int out,
                float* y, bool accumulate = false, bool gelu = false);

// One projection of several with the same input, y [rows][out] = x W^T (+ bias).
struct HalfProjection {
  const uint16_t* w;  // interleaved
  const float* bias;
  int out;
  float* y;
};
// Runs several projections of the same rows in one hand-off to the engine threads (the
// decoder's queries, keys and values).
void linearHalfMany(const float* x, int rows, int in, std::span<const HalfProjection> jobs);

}  // namespace vocanta::whisper::kernels
