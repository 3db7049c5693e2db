#include "platform/os/cpu_level.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vocanta::cpu {

bool hasF16c() {
#if defined(__x86_64__)
  // Read from CPUID: clang 14 does not know "f16c" as a __builtin_cpu_supports feature.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_F16C) != 0;
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

bool hasRecognizerLevel() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && hasF16c();
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

}  // namespace vocanta::cpu
