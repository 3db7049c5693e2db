#pragma once

#include <cstddef>
#include <cstdint>

namespace vocanta::whisper::kernels {

// Element-wise and row-wise kernels of the transformer. Plain loops the compiler vectorises
// (AVX-512, AVX2+FMA or baseline, chosen at run time under the engine's instruction-set cap);
// all tolerate out == in.

// The level the loops below run at: "avx512", "avx2" or "baseline". Fixed at the first call
// (backend::initialize() applies the cap).
const char* vectorLevel();

// Row-wise layer normalisation (eps 1e-5) of rows x cols, then * gamma + beta.
void layerNorm(const float* in, float* out, int rows, int cols, const float* gamma,
               const float* beta);
// Exact (erf) GELU, in place.
void gelu(float* x, size_t n);
// The same on the calling thread only.
void geluInline(float* x, size_t n);
// y[r][c] += bias[c]
void addBias(float* y, int rows, int cols, int ldy, const float* bias);
// Row-wise softmax in place of rows x cols with leading dimension ld; entries past `valid[r]`
// (when valid is given) are set to 0.
void softmaxRows(float* x, int rows, int cols, int ld);
// The same on the calling thread only.
void softmaxInline(float* x, int rows, int cols, int ld);
// Softmax in one pass after the row maxima, for products in BF16 that normalise their results
// afterwards: out [rows][ldo] = exp(x - max of the row), rounded to BF16 (as floatToBf16) as it
// is made, and inverseSums[r] = 1 / (the row's sum of the unrounded exponentials), so that
// softmax(x) = out * inverseSums[r]. On the calling thread only. Where the CPU has AVX512-BF16
// (under the cap) its own conversion rounds, which makes exponentials below 1e-38 zero.
void expToBf16Inline(const float* x, int rows, int cols, int ld, uint16_t* out, int ldo,
                     float* inverseSums);
// exp(x) accurate to a few ulp over the float range (vectorisable).
void expInPlace(float* x, size_t n);
// log(sum(exp(x))), -infinity entries counting as 0.
float logSumExp(const float* x, size_t n);

// Scratch floats attention() needs for nq queries over nk keys.
size_t attentionScratch(int nq, int nk);

// Multi-head attention: out[i] = softmax(scale * q_i K^T + mask) V per head, q [nq][ldq],
// k and v [nk][ldkv], out [nq][ldo]; head h uses columns h*headDim .. (h+1)*headDim.
// With causalOffset >= 0, query i sees keys 0 .. causalOffset + i. `scratch` holds
// attentionScratch(nq, nk) floats. Heads are spread over the engine threads; products go
// through OpenBLAS.
void attention(const float* q, int ldq, int nq, const float* k, const float* v, int ldkv, int nk,
               int heads, int headDim, int causalOffset, float* out, int ldo, float* scratch);

// y [rows][out] = x [rows][in] * W^T (+ bias) (+ y when accumulate), W [out][in].
void linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y,
            bool accumulate = false);

// Columns for a kernel-3, padding-1 convolution as a matrix product: input [frames][channels]
// (or [channels][frames] when channelMajor), output row t = input frames stride*t-1 ..
// stride*t+1 laid out [channel][tap].
void im2col3(const float* in, int frames, int channels, bool channelMajor, int stride, float* out);

}  // namespace vocanta::whisper::kernels
