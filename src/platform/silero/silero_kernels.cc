#include "platform/silero/silero_kernels.h"

#include "platform/os/cpu_level.h"

namespace vocanta::silero::kernels {

MatrixColumnsFn matrixColumns() {
#if defined(__x86_64__)
  static const MatrixColumnsFn chosen =
      cpu::hasRecognizerLevel() ? &avx2::matrixColumns : &portable::matrixColumns;
  return chosen;
#else
  return &portable::matrixColumns;
#endif
}

const char* matrixColumnsName() {
  return matrixColumns() == &portable::matrixColumns ? "portable" : "avx2+fma";
}

}  // namespace vocanta::silero::kernels
