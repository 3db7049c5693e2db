#pragma once

#include <string>

namespace vocanta::whisper {

// Arithmetic of the products. kF32: single precision throughout (the decoder's caches too).
// kBf16: the many-row products (the encoder and the cross-attention keys and values) multiply
// BF16 values with FP32 accumulation; the decoder keeps half-float weights and caches.
// kInt8: every projection's weights are 8-bit integers (quantized once at load), activations
// are quantized per row as they are used, and products accumulate in 32-bit integers; the
// decoder's caches are half floats. kAuto is resolved per CPU.
enum class Precision { kAuto, kF32, kBf16, kInt8 };

// Instruction-set levels the engine distinguishes, in rising order.
enum class Isa { kAvx2, kAvx512, kAvx512Bf16, kAmx };

// "auto", "f32", "bf16", "int8"; throws std::invalid_argument naming the accepted values.
Precision parsePrecision(const std::string& text);
std::string precisionName(Precision precision);
// "avx2", "avx512", "avx512_bf16", "amx"; throws std::invalid_argument.
Isa parseIsa(const std::string& text);
std::string isaName(Isa isa);

// What this CPU offers, read from CPUID (AMX only when the kernel grants this process the
// tile data state).
struct CpuFeatures {
  bool avx2 = false;        // with FMA and F16C
  bool avx512 = false;      // F, BW, DQ, VL
  bool avx512Bf16 = false;  // AVX512-BF16
  bool amxBf16 = false;     // AMX-TILE and AMX-BF16, tile data permitted
  bool avx512Vnni = false;  // AVX512-VNNI (8-bit dot products)
  bool avxVnni = false;     // AVX-VNNI (the same, VEX-coded, 256 bits)
  bool amxInt8 = false;     // AMX-INT8, tile data permitted
  bool amd = false;
  std::string model;  // brand string
};
const CpuFeatures& cpuFeatures();

namespace backend {

// Applies the instruction-set cap of VOCANTA_WHISPER_ISA ("avx2", "avx512", "avx512_bf16",
// "amx"; unset: none) once per process, before the first product, and caps oneDNN's kernels to
// match. Throws std::runtime_error naming the variable for an unknown value. Idempotent.
void initialize();

// The highest level the engine uses: this CPU's, under the cap.
Isa isa();

// The precision VOCANTA_WHISPER_PRECISION asks for (unset: kAuto). Throws
// std::runtime_error naming the variable for an unknown value.
Precision requestedPrecision();

// The precision the products run in for a request. kAuto gives BF16 where AMX-BF16 is usable,
// and on AMD CPUs with AVX512-BF16 (where oneDNN's AVX512-BF16 kernels measure about twice its
// FP32 rate), FP32 elsewhere (on Intel CPUs without AMX the AVX512-BF16 kernels are slower than
// FP32). Throws std::runtime_error when BF16 is asked for and the CPU (under the cap) has
// neither AMX-BF16 nor AVX512-BF16.
Precision resolve(Precision requested);

// The oneDNN implementation of the first product primitive made (for example
// "brg:avx512_core_bf16"), or "" before any.
std::string matmulImplementation();
void noteMatmulImplementation(const std::string& name);

}  // namespace backend
}  // namespace vocanta::whisper
