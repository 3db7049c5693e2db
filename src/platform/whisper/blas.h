#pragma once

#include <string>

namespace vocanta::whisper::blas {

// OpenBLAS is loaded at run time, on first use, so that its kernel family can be chosen from
// this CPU's features before the library reads OPENBLAS_CORETYPE (it reads it once, when it
// loads). A value the user set is kept. Throws std::runtime_error when the library is missing.
// Thread-safe; the first call fixes the thread count of the engine's pool (0: as many as the
// process may use, cpu::usableCpus). OpenBLAS itself runs single-threaded on each calling thread.
void initialize(int threads = 0);

// The core type requested from OpenBLAS ("" when left to OpenBLAS) and its thread count.
std::string coreType();
int threadCount();

// The OPENBLAS_CORETYPE value this CPU should use ("SkylakeX", "Haswell" or "" for none).
std::string preferredCoreType();

// Row-major C = alpha * op(A) * op(B) + beta * C, as cblas_sgemm. REQUIRES: initialize().
void sgemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);

// Row-major y = alpha * op(A) * x + beta * y, as cblas_sgemv.
void sgemv(bool transA, int m, int n, float alpha, const float* a, int lda, const float* x,
           float beta, float* y);

}  // namespace vocanta::whisper::blas
