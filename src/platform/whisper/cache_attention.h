#pragma once

#include <cstddef>
#include <cstdint>

namespace vocanta::whisper::kernels {

// The decoder's key/value caches: one contiguous [positions][headDim] block per head
// (`headStride` values apart), so that a step reads each head's keys and values as one stream.
// IEEE half floats (half the bytes of single precision) for the BF16 and 8-bit precisions;
// floats for FP32, which keeps every intermediate in single precision.

// Writes rows [n][heads * headDim] (head h in columns h*headDim ..) to positions
// first .. first + n - 1 of the cache.
void storeHeads(const float* rows, int n, int heads, int headDim, uint16_t* cache,
                size_t headStride, int first);
void storeHeads(const float* rows, int n, int heads, int headDim, float* cache, size_t headStride,
                int first);

// out[i] = softmax(q_i K^T / sqrt(headDim)) V per head, over the first nk cached positions, in
// one pass per (head, query): scores, softmax and the weighted sum of values without leaving
// the core. q [nq][ldq], out [nq][ldo]. With causalOffset >= 0, query i sees positions
// 0 .. causalOffset + i. (head, query) pairs are spread over the engine threads.
void attendCached(const float* q, int ldq, int nq, const uint16_t* keys, const uint16_t* values,
                  size_t headStride, int nk, int heads, int headDim, int causalOffset, float* out,
                  int ldo);
void attendCached(const float* q, int ldq, int nq, const float* keys, const float* values,
                  size_t headStride, int nk, int heads, int headDim, int causalOffset, float* out,
                  int ldo);

}  // namespace vocanta::whisper::kernels
