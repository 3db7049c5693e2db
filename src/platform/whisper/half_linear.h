#pragma once

#include <cstdint>
#include <span>

namespace vocanta::whisper::kernels {

// y [rows][out] = x [rows][in] * W^T (+ bias) (+ y when accumulate) with W [out][in] stored as
// IEEE half floats. Made for the decoder's one-token steps, which are bound by reading the
// weights: each weight is read once per call whatever `rows` is, and widened in registers
// (AVX-512 or AVX2 with F16C; a scalar loop elsewhere). Output features are spread over the
// engine threads. With gelu, exact GELU is applied to the result (after the bias).
void linearHalf(const float* x, int rows, int in, const uint16_t* w, const float* bias, int out,
                float* y, bool accumulate = false, bool gelu = false);

// One projection of several with the same input, y [rows][out] = x W^T (+ bias).
struct HalfProjection {
  const uint16_t* w;
  const float* bias;
  int out;
  float* y;
};
// Runs several projections of the same rows in one hand-off to the engine threads (the
// decoder's queries, keys and values).
void linearHalfMany(const float* x, int rows, int in, std::span<const HalfProjection> jobs);

}  // namespace vocanta::whisper::kernels
