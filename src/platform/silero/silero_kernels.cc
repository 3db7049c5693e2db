#include "platform/silero/silero_kernels.h"

namespace vocanta::silero::kernels {
namespace {

bool hasAvx2Fma() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace

MatrixColumnsFn matrixColumns() {
#if defined(__x86_64__)
  static const MatrixColumnsFn chosen =
      hasAvx2Fma() ? &avx2::matrixColumns : &portable::matrixColumns;
  return chosen;
#else
  return &portable::matrixColumns;
#endif
}

const char* matrixColumnsName() { return hasAvx2Fma() ? "avx2+fma" : "portable"; }

}  // namespace vocanta::silero::kernels
