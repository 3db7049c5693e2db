#include "platform/os/cpu_level.h"

namespace vocanta::cpu {

bool hasRecognizerLevel() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

}  // namespace vocanta::cpu
