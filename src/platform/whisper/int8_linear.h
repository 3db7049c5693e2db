#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vocanta::whisper::kernels {

// 8-bit weights for the decoder's few-row products (one token per step), which are bound by
// reading the weights: a quarter of the bytes of single precision, half of half floats.
//
// Quantization is symmetric per output feature: row o of W is scale[o] * q[o][i] with
// q in -127..127 and scale[o] = max|W[o][i]| / 127. One scale per row keeps a feature with
// small weights as exact as one with large ones (a per-tensor scale would not), costs 4 bytes
// per row of thousands of inputs (per-block scales of 32 inputs would add 12 %), and lets the
// integer sums run uninterrupted over the whole row, scaled once at the end.
//
// Layout: blocks of kInt8BlockRows output features; within a block, groups of kInt8Group
// inputs of each of its rows in turn (row 0 inputs 0..3, row 1 inputs 0..3, .., row 15 inputs
// 0..3, row 0 inputs 4..7, ..), so one 64-byte load holds four inputs of sixteen features: the
// operand of one AVX512-VNNI dot product (two AVX-VNNI or AVX2 ones), whose sixteen 32-bit
// lanes are the sixteen features' sums, with no horizontal sums at the end. Rows are padded
// with zeros to a whole block, inputs to a whole group.
constexpr int kInt8BlockRows = 16;
constexpr int kInt8Group = 4;

struct Int8Weights {
  int in = 0;
  int out = 0;
  std::vector<int8_t> q;      // interleaved as above
  std::vector<float> scale;   // [out]
  std::vector<int32_t> sums;  // [out]: sum of the row's q (the VNNI kernels' offset correction)
  bool empty() const { return q.empty(); }
  size_t bytes() const { return q.size() + scale.size() * 4 + sums.size() * 4; }
};

// Quantizes one row of weights [in] into q [in] (scale = max|row| / 127, 1 for zeros); returns
// the scale and stores the sum of q in *sum.
float quantizeWeightRow(const float* row, int in, int8_t* q, int32_t* sum);
// Quantizes w [out][in] once.
Int8Weights quantizeInt8(const float* w, int out, int in);
// Row `row`, dequantized, into dst [in].
void int8Row(const Int8Weights& w, int row, float* dst);

// Per-row symmetric quantization of activations: scale = max|x| / 127 (1 for a row of zeros),
// q = round(x / scale) in -127..127. Stored as q + 128 (unsigned) when `offset`, else as q.
// Returns the scale. In AVX-512 or AVX2 arithmetic under the engine's cap, with the same result.
float quantizeRow(const float* x, int n, uint8_t* q, bool offset);

// Scales 32-bit sums of a quantized row by its weights back to floats, n values:
// y[o] = (sums[o] - shift * wsum[o]) * rowScale * scale[o] (+ bias[o]) (+ y[o] when accumulate),
// where shift is the activations' offset (128, or 0) and wsum the weight rows' sums of q. In
// AVX-512 or AVX2 code under the engine's cap. bias may be null.
void dequantizeRow(const int32_t* sums, int n, int32_t shift, const int32_t* wsum, float rowScale,
                   const float* scale, const float* bias, float* y, bool accumulate);

// The integer kernel the products run on under the engine's cap, chosen once:
// "avx512_vnni" (AVX512-VNNI, at the avx512_bf16 level or above), "avx_vnni" (the VEX-coded
// 256-bit VNNI, at the avx512 level or above where the CPU has it), "avx2" (VPMADDUBSW) or
// "scalar".
const char* int8Kernel();

// y [rows][out] = x [rows][in] W^T (+ bias) (+ y when accumulate), then exact GELU when gelu.
// Each row of x is quantized once per call (quantizeRow); the weights are read once per call
// for up to four rows at a time. Output blocks are spread over the engine threads.
void linearInt8(const float* x, int rows, const Int8Weights& w, const float* bias, float* y,
                bool accumulate = false, bool gelu = false);

// Several projections of the same rows in one hand-off to the engine threads.
struct Int8Projection {
  const Int8Weights* w;
  const float* bias;
  float* y;
};
void linearInt8Many(const float* x, int rows, std::span<const Int8Projection> jobs);

}  // namespace vocanta::whisper::kernels
