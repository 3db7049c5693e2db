#include "platform/whisper/backend.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <stdexcept>

#include "base/mutex.h"
#include "platform/os/cpu_level.h"

namespace vocanta::whisper {
namespace {

constexpr int kArchReqXcompPerm = 0x1023;  // arch_prctl: ask for an extended state component
constexpr int kXfeatureXtileData = 18;     // AMX tile data

uint64_t xgetbv0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    f.amd = std::strcmp(vendor, "AuthenticAMD") == 0;
  }
  unsigned brand[12] = {};
  if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000004) {
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __get_cpuid(0x80000002 + leaf, &brand[leaf * 4], &brand[leaf * 4 + 1], &brand[leaf * 4 + 2],
                  &brand[leaf * 4 + 3]);
    }
    f.model = std::string(reinterpret_cast<const char*>(brand), sizeof brand).c_str();
    while (!f.model.empty() && f.model.back() == ' ') f.model.pop_back();
  }
  __builtin_cpu_init();
  f.avx2 = cpu::hasRecognizerLevel();
  f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  if (f.avx512 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) f.avx512Bf16 = (a >> 5) & 1;
  if (f.avx2 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) f.avxVnni = (a >> 4) & 1;
  if (f.avx512 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) f.avx512Vnni = (c >> 11) & 1;
  if (f.avx512 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    const bool amxBf16 = (d >> 22) & 1, amxTile = (d >> 24) & 1, amxInt8 = (d >> 25) & 1;
    __get_cpuid(1, &a, &b, &c, &d);
    const bool osxsave = (c >> 27) & 1;
    const bool tileState = osxsave && ((xgetbv0() >> 17) & 3) == 3;
    // Linux hands out the 8 KiB tile data state only to processes that ask for it.
    const bool tiles =
        amxTile && tileState && syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtileData) == 0;
    f.amxBf16 = amxBf16 && tiles;
    f.amxInt8 = amxInt8 && tiles;
  }
  return f;
}

struct State {
  Isa isa = Isa::kAvx2;  // written once, inside initOnce
  Mutex lock;
  std::string implementation GUARDED_BY(lock);
};

State& state() {
  static State s;
  return s;
}

std::once_flag initOnce;

Isa cpuIsa(const CpuFeatures& f) {
  if (f.amxBf16) return Isa::kAmx;
  if (f.avx512Bf16) return Isa::kAvx512Bf16;
  if (f.avx512) return Isa::kAvx512;
  return Isa::kAvx2;
}

dnnl::cpu_isa dnnlIsa(Isa isa) {
  switch (isa) {
    case Isa::kAvx2:
      return dnnl::cpu_isa::avx2;
    case Isa::kAvx512:
      return dnnl::cpu_isa::avx512_core;
    case Isa::kAvx512Bf16:
      return dnnl::cpu_isa::avx512_core_bf16;
    case Isa::kAmx:
      return dnnl::cpu_isa::avx512_core_amx;
  }
  return dnnl::cpu_isa::all;
}

}  // namespace

Precision parsePrecision(const std::string& text) {
  if (text == "auto") return Precision::kAuto;
  if (text == "f32") return Precision::kF32;
  if (text == "bf16") return Precision::kBf16;
  if (text == "int8") return Precision::kInt8;
  throw std::invalid_argument("unknown precision \"" + text + "\" (use auto, f32, bf16 or int8)");
}

std::string precisionName(Precision precision) {
  switch (precision) {
    case Precision::kAuto:
      return "auto";
    case Precision::kF32:
      return "f32";
    case Precision::kBf16:
      return "bf16";
    case Precision::kInt8:
      return "int8";
  }
  return "?";
}

Isa parseIsa(const std::string& text) {
  if (text == "avx2") return Isa::kAvx2;
  if (text == "avx512") return Isa::kAvx512;
  if (text == "avx512_bf16") return Isa::kAvx512Bf16;
  if (text == "amx") return Isa::kAmx;
  throw std::invalid_argument("unknown instruction set \"" + text +
                              "\" (use avx2, avx512, avx512_bf16 or amx)");
}

std::string isaName(Isa isa) {
  switch (isa) {
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512:
      return "avx512";
    case Isa::kAvx512Bf16:
      return "avx512_bf16";
    case Isa::kAmx:
      return "amx";
  }
  return "?";
}

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = detect();
  return features;
}

namespace backend {

void initialize() {
  std::call_once(initOnce, [] {
    Isa isa = cpuIsa(cpuFeatures());
    if (const char* cap = std::getenv("VOCANTA_WHISPER_ISA"); cap != nullptr && *cap != '\0') {
      try {
        isa = std::min(isa, parseIsa(cap));
      } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("VOCANTA_WHISPER_ISA: ") + e.what());
      }
    }
    state().isa = isa;
    // The cap holds for every primitive made afterwards; nothing has been made yet.
    dnnl::set_max_cpu_isa(dnnlIsa(isa));
  });
}

Isa isa() {
  initialize();
  return state().isa;
}

Precision requestedPrecision() {
  const char* text = std::getenv("VOCANTA_WHISPER_PRECISION");
  if (text == nullptr || *text == '\0') return Precision::kAuto;
  try {
    return parsePrecision(text);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("VOCANTA_WHISPER_PRECISION: ") + e.what());
  }
}

Precision resolve(Precision requested) {
  const Isa level = isa();
  const bool bf16 = level >= Isa::kAvx512Bf16;
  switch (requested) {
    case Precision::kF32:
      return Precision::kF32;
    case Precision::kInt8:
      return Precision::kInt8;
    case Precision::kBf16:
      if (!bf16) {
        throw std::runtime_error(
            "bf16 precision needs a CPU with AMX-BF16 or AVX512-BF16 (this one offers " +
            isaName(level) + ")");
      }
      return Precision::kBf16;
    case Precision::kAuto:
      break;
  }
  if (level == Isa::kAmx) return Precision::kBf16;
  if (level == Isa::kAvx512Bf16 && cpuFeatures().amd) return Precision::kBf16;
  return Precision::kF32;
}

std::string matmulImplementation() {
  State& s = state();
  MutexLock guard(s.lock);
  return s.implementation;
}

void noteMatmulImplementation(const std::string& name) {
  State& s = state();
  MutexLock guard(s.lock);
  if (s.implementation.empty()) s.implementation = name;
}

}  // namespace backend
}  // namespace vocanta::whisper
