// whisper-perf: times the engine on random weights of a config.json's shape against this
// machine's limits measured in the same run: single-precision GEMM throughput of OpenBLAS, the
// CPU's multiply-add peaks in FP32, BF16 and INT8 (the arithmetic limits of the encoder, which
// is reported against the peak of the precision it runs at) and memory read bandwidth (the
// limit of a decoder step, which reads every decoder weight once). Prints one JSON object.

#include <immintrin.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "platform/os/elapsed.h"
#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/decoder.h"
#include "platform/whisper/encoder.h"
#include "platform/whisper/int8_linear.h"
#include "platform/whisper/kernels.h"
#include "platform/whisper/model.h"
#include "platform/whisper/packed_linear.h"
#include "platform/whisper/testing/random_weights.h"

namespace {

using namespace vocanta::whisper;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted.
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Best GEMM rate of the engine's threads (each a share of the output columns, as the
// encoder runs its products) over a few repetitions, by wall time and by CPU time.
std::pair<double, double> gemmGflops(int m, int n, int k) {
  // The inputs hold m rows of k values, the weights n rows of k and the result m rows of n. The
  // cast comes first so that the sizes are multiplied as size_t and not as int.
  std::vector<float> a(static_cast<size_t>(m) * k, 0.5f), b(static_cast<size_t>(n) * k, 0.25f),
      c(static_cast<size_t>(m) * n);
  double best = 0, bestCpu = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t = Clock::now();
    const double cpu = vocanta::os::processCpuSeconds();
    kernels::linear(a.data(), m, k, b.data(), nullptr, n, c.data());
    const double s = secondsSince(t);
    const double used = vocanta::os::processCpuSeconds() - cpu;
    // The first repetition only warms up caches, threads and freshly allocated pages, and is not
    // counted.
    if (rep > 0) {
      // A multiply and an add for each of the m * n * k terms. With m = 1500, n = 5120 and k =
      // 1280 that is 19.66e9 operations, so 0.1 s gives 196.6 GFLOPS. Starting from 2.0 keeps the
      // product in double, as it would overflow an int.
      best = std::max(best, 2.0 * m * n * k / s / 1e9);
      // CPU time adds up over the threads: two threads busy for 0.1 s each use 0.2 s. Multiplying
      // by the thread count brings the rate back to the scale of wall time, without the time lost
      // to other processes.
      bestCpu = std::max(bestCpu, 2.0 * m * n * k / used / 1e9 * blas::threadCount());
    }
  }
  return {best, bestCpu};
}

// Streaming read of a buffer much larger than the caches (256 MiB: small beside the weights of
// even an 8-bit model, so it never sets the peak memory reported), split over `threads`.
double readBandwidthGBs(int threads) {
  // 2^28 bytes make 67,108,864 floats. Filling them with 1.0 on the next line writes every page,
  // so the timed loops read real memory.
  const size_t n = (size_t{1} << 28) / sizeof(float);
  std::vector<float> data(n, 1.0f);
  double best = 0;
  for (int rep = 0; rep < 4; ++rep) {
    std::vector<double> sums(threads);
    const auto t = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        // The last thread also takes what the division leaves over. With three threads the shares
        // are 22,369,621 floats twice and then 22,369,622.
        const size_t from = n / threads * i, to = i + 1 == threads ? n : n / threads * (i + 1);
        // Sixteen separate sums let the compiler use vector additions; a single running float sum
        // would have to be added strictly in order.
        float acc[16] = {};
        for (size_t j = from; j + 16 <= to; j += 16) {
          for (int l = 0; l < 16; ++l) acc[l] += data[j + l];
        }
        double s = 0;
        for (float v : acc) s += v;
        // Each thread writes only its own slot, so no lock is needed.
        sums[i] = s;
      });
    }
    for (auto& th : pool) th.join();
    // Taken after all joins, so the time includes starting the threads and waiting for the slowest
    // one.
    const double s = secondsSince(t);
    // As in gemmGflops, the first pass is left out. Reading the 268 MB in 0.01 s would be 26.8
    // GB/s.
    if (rep > 0) best = std::max(best, n * sizeof(float) / s / 1e9);
  }
  return best;
}

// Peak multiply-add rates from register-blocked loops: twelve independent accumulators, so the
// loop is bound by the units' throughput rather than an instruction's latency. Operations
// counted as the products count them (a multiply and an add each).
constexpr int kPeakIterations = 1 << 22;

// The target attribute lets this function use AVX-512 whatever flags the file is built with, so
// the caller must check the CPU first; peaks() does this through the level. The same holds for the
// other loops below.
__attribute__((target("avx512f"))) double fp32Avx512() {
  __m512 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(0.0f);
  const __m512 a = _mm512_set1_ps(1.0001f), b = _mm512_set1_ps(0.9999f);
  for (int it = 0; it < kPeakIterations; ++it) {
    // Each accumulator depends on its own previous value, so the twelve chains can overlap in the
    // pipeline. The values grow until they reach infinity, which does not matter: only the time is
    // used.
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_fmadd_ps(a, acc[i], b);
  }
  // _mm512_store_ps faults on an address that is not a multiple of 64.
  alignas(64) float lanes[16];
  float sink = 0;
  for (int i = 0; i < 12; ++i) {
    _mm512_store_ps(lanes, acc[i]);
    for (float v : lanes) sink += v;
  }
  // The volatile write makes the result observable. Without it the compiler could remove the whole
  // loop and the measured time would mean nothing.
  volatile float keep = sink;
  (void)keep;
  // 12 accumulators of 16 lanes with 2 operations each, over 4,194,304 iterations: 1,610,612,736
  // operations per call.
  return 12.0 * 16 * 2 * kPeakIterations;
}

// The same loop on 256-bit registers. With 8 lanes in place of 16 a call counts half the
// operations, 805,306,368.
__attribute__((target("avx2,fma"))) double fp32Avx2() {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(0.0f);
  const __m256 a = _mm256_set1_ps(1.0001f), b = _mm256_set1_ps(0.9999f);
  for (int it = 0; it < kPeakIterations; ++it) {
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(a, acc[i], b);
  }
  alignas(32) float lanes[8];
  float sink = 0;
  for (int i = 0; i < 12; ++i) {
    _mm256_store_ps(lanes, acc[i]);
    for (float v : lanes) sink += v;
  }
  volatile float keep = sink;
  (void)keep;
  return 12.0 * 8 * 2 * kPeakIterations;
}

__attribute__((target("avx512f,avx512bf16"))) double bf16Avx512() {
  __m512 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(0.0f);
  const __m512bh a = (__m512bh)_mm512_set1_epi16(0x3F80), b = (__m512bh)_mm512_set1_epi16(0x3F80);
  for (int it = 0; it < kPeakIterations; ++it) {
    // Each 32-bit lane adds the products of two BF16 pairs, so one instruction does 32
    // multiply-adds on 16 float lanes. That is where the 32 in the returned count comes from.
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_dpbf16_ps(acc[i], a, b);
  }
  alignas(64) float lanes[16];
  float sink = 0;
  for (int i = 0; i < 12; ++i) {
    _mm512_store_ps(lanes, acc[i]);
    for (float v : lanes) sink += v;
  }
  volatile float keep = sink;
  (void)keep;
  return 12.0 * 32 * 2 * kPeakIterations;
}

__attribute__((target("avx512f,avx512vnni"))) double int8Avx512() {
  __m512i acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_setzero_si512();
  const __m512i a = _mm512_set1_epi8(1), b = _mm512_set1_epi8(1);
  for (int it = 0; it < kPeakIterations; ++it) {
    // Each 32-bit lane adds four products of unsigned bytes from a and signed bytes from b, 64
    // products per instruction.
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, b);
  }
  alignas(64) int lanes[16];
  int sink = 0;
  for (int i = 0; i < 12; ++i) {
    _mm512_store_si512(lanes, acc[i]);
    for (int v : lanes) sink += v;
  }
  volatile int keep = sink;
  (void)keep;
  return 12.0 * 64 * 2 * kPeakIterations;
}

__attribute__((target("avx2,avxvnni"))) double int8AvxVnni() {
  __m256i acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_setzero_si256();
  const __m256i a = _mm256_set1_epi8(1), b = _mm256_set1_epi8(1);
  for (int it = 0; it < kPeakIterations; ++it) {
    // This is the VEX-encoded form of the instruction. It needs AVX-VNNI but no AVX-512, so it
    // also runs on CPUs that have only 256-bit registers.
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_dpbusd_avx_epi32(acc[i], a, b);
  }
  alignas(32) int lanes[8];
  // Each lane gains 4 per iteration and ends at 16,777,216. The 96 lanes together make
  // 1,610,612,736, which fits in an int.
  int sink = 0;
  for (int i = 0; i < 12; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[i]);
    for (int v : lanes) sink += v;
  }
  volatile int keep = sink;
  (void)keep;
  return 12.0 * 32 * 2 * kPeakIterations;
}

// VPMADDUBSW, VPMADDWD and VPADDD for 32 products (the AVX2 8-bit kernel's sequence).
__attribute__((target("avx2"))) double int8Avx2() {
  __m256i acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_setzero_si256();
  const __m256i a = _mm256_set1_epi8(1), b = _mm256_set1_epi8(1), ones = _mm256_set1_epi16(1);
  for (int it = 0; it < kPeakIterations; ++it) {
    for (int i = 0; i < 12; ++i) {
      // maddubs adds neighbouring byte products into 16-bit sums, here 1 + 1 = 2, and madd with
      // ones widens pairs of those to 32 bits, 2 + 2 = 4. Three instructions do the work of a
      // single VNNI one, so this peak is lower for the same count of operations.
      acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(_mm256_maddubs_epi16(a, b), ones));
    }
  }
  alignas(32) int lanes[8];
  int sink = 0;
  for (int i = 0; i < 12; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[i]);
    for (int v : lanes) sink += v;
  }
  volatile int keep = sink;
  (void)keep;
  return 12.0 * 32 * 2 * kPeakIterations;
}

// Best rate in G operations per second of `threads` threads each running loop(), or 0 without a
// loop for the level.
double peakRate(int threads, double (*loop)()) {
  // A rate of 0 means "no peak here"; stageReport and main test for it before they divide.
  if (loop == nullptr) return 0;
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    std::vector<double> ops(threads);
    const auto t = Clock::now();
    std::vector<std::thread> pool;
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread fills its own element of ops.
    for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { ops[i] = loop(); });
    for (auto& th : pool) th.join();
    const double s = secondsSince(t);
    double total = 0;
    for (double o : ops) total += o;
    // Every thread does the same fixed work, so the total over the time to the last join is the
    // joint rate. Two threads of fp32Avx512 finishing in 0.01 s give about 322 GFLOPS.
    best = std::max(best, total / s / 1e9);
  }
  return best;
}

// The peaks at the level the engine chose (under the cap).
nlohmann::json peaks(int threads) {
  const Isa isa = backend::isa();
  const CpuFeatures& f = cpuFeatures();
  const bool avx512 = isa >= Isa::kAvx512;
  // The choice follows what the CPU can run at this level. The AVX-512 form needs the higher level
  // as well as the feature bit, and without a usable VNNI form the AVX2 sequence sets the peak.
  double (*int8)() = isa >= Isa::kAvx512Bf16 && f.avx512Vnni ? int8Avx512
                     : avx512 && f.avxVnni                   ? int8AvxVnni
                                                             : int8Avx2;
  // The three peaks are measured one after the other, so they do not compete for the cores.
  return {{"fp32_gflops", peakRate(threads, avx512 ? fp32Avx512 : fp32Avx2)},
          {"bf16_gflops", peakRate(threads, isa >= Isa::kAvx512Bf16 ? bf16Avx512 : nullptr)},
          {"int8_gops", peakRate(threads, int8)}};
}

// Each stage of one encoder window against the peak of the precision it multiplies in:
// 8-bit products on integer kernels against the INT8 peak (widened to floats without them:
// FP32), the attention in BF16 under int8 where the CPU has it.
nlohmann::json stageReport(const EncoderStages& s, const ModelConfig& c, const Weights& w,
                           const nlohmann::json& peak, int runs, int threads) {
  // Held as double because the products below pass the range of int: 1500 * 1280 * 1280 is already
  // about 2.46e9.
  const double t = c.maxSourcePositions, d = c.dModel, f = c.encoderFfn, layers = c.encoderLayers;
  // The query product of the first layer stands for all layers. The test for an empty encoder must
  // come before the index.
  const bool integer = w.precision == Precision::kInt8 && !w.encoder.empty() &&
                       w.encoder[0].q.packed.takesQuantized();
  const char* products = w.precision == Precision::kBf16 ? "bf16_gflops"
                         : integer                       ? "int8_gops"
                                                         : "fp32_gflops";
  // The attention multiplies two computed matrices, not stored weights, so its precision is chosen
  // apart from that of the other products.
  const char* attention = w.precision == Precision::kBf16 || (w.precision == Precision::kInt8 &&
                                                              backend::isa() >= Isa::kAvx512Bf16)
                              ? "bf16_gflops"
                              : "fp32_gflops";
  using Time = EncoderStages::Time;
  // The operation counts are for one run. Convolutions count as products over three neighbouring
  // frames, the first at twice the output length. With 32 layers, t = 1500 and d = 1280, "qkv" is
  // 32 * 3 * 2 * 1500 * 1280 * 1280, or about 472 GFLOP. The norms have no count and no peak, so
  // they only get times and a share.
  const struct {
    const char* name;
    const Time& time;
    double gflop;
    const char* peak;
  } stages[] = {
      {"convolutions", s.convolutions,
       (2 * (2 * t) * d * c.numMelBins * 3 + 2 * t * d * 3 * d) / 1e9, products},
      {"norms", s.norms, 0, nullptr},
      {"qkv", s.qkv, layers * 3 * 2 * t * d * d / 1e9, products},
      {"attention", s.attention, layers * 2 * 2 * t * t * d / 1e9, attention},
      {"out", s.out, layers * 2 * t * d * d / 1e9, products},
      {"fc1", s.fc1, layers * 2 * t * d * f / 1e9, products},
      {"fc2", s.fc2, layers * 2 * t * d * f / 1e9, products},
  };
  double total = 0;
  for (const auto& stage : stages) total += stage.time.wall;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& stage : stages) {
    // The stage times cover all the runs together, so they are divided to match the operation
    // counts of a single run. The share needs no division, as the runs cancel out.
    const double seconds = stage.time.wall / runs, cpu = stage.time.cpu / runs;
    nlohmann::json& row = out[stage.name];
    row["s"] = seconds;
    row["cpu_s"] = cpu;
    row["share"] = total > 0 ? stage.time.wall / total : 0;
    const double rate = stage.peak != nullptr ? peak[stage.peak].get<double>() : 0;
    // Leaves the fractions out where there is no peak or no measured time, which also avoids
    // dividing by zero.
    if (rate > 0 && seconds > 0 && cpu > 0) {
      row["peak"] = stage.peak;
      // 472 GFLOP in 2 s against a peak of 400 GFLOPS gives 0.59.
      row["fraction_of_peak"] = stage.gflop / seconds / rate;
      // CPU time per thread is what the stage would have taken with the cores to itself, so this
      // fraction suffers less from other load.
      row["cpu_fraction_of_peak"] = stage.gflop / (cpu / threads) / rate;
    }
  }
  return out;
}

// Operations of one encoder window. The terms must match the sum of the counts in stageReport, or
// the whole and its stages would be judged by different measures.
double encoderFlops(const ModelConfig& c) {
  const double t = c.maxSourcePositions, d = c.dModel, f = c.encoderFfn;
  const double conv = 2 * (2 * t) * d * c.numMelBins * 3 + 2 * t * d * 3 * d;
  // Four d by d products (query, key, value, output), the two feed-forward products and the two
  // attention products. With t = 1500, d = 1280 and f = 5120 these are 19.7, 39.3 and 11.5 GFLOP,
  // about 70.5 per layer.
  const double layer = 4 * 2 * t * d * d + 2 * 2 * t * d * f + 2 * 2 * t * t * d;
  return conv + c.encoderLayers * layer;
}

// Bytes of weights one decoder step reads, as stored (8-bit, half or single precision); the
// cross-attention keys and values are excluded (computed once per window).
double decoderWeightBytes(const Weights& w) {
  // Adds up every form in which a weight may be stored; an empty one adds nothing, so the
  // precision need not be known. The packed form is counted in weightBytes but not here.
  auto bytes = [](const Linear& l) {
    return static_cast<double>(l.w8.bytes() + l.w16.size() * 2 + l.w.size() * 4 + l.b.size() * 4);
  };
  // The whole token embedding counts, because computing the logits multiplies by every one of its
  // rows.
  double total =
      w.tokenEmbedding8.bytes() + w.tokenEmbedding16.size() * 2.0 + w.tokenEmbedding.size() * 4.0;
  for (const DecoderLayer& layer : w.decoder) {
    for (const Linear* l : {&layer.q, &layer.k, &layer.v, &layer.o, &layer.crossQ, &layer.crossO,
                            &layer.fc1, &layer.fc2}) {
      total += bytes(*l);
    }
    // Three norms with a scale and a bias each, as floats: 30,720 bytes per layer at a dModel of
    // 1280.
    total += 4.0 * 6 * w.config.dModel;  // norms
  }
  return total;
}

// Bytes of every weight as held in memory (packed, 8-bit, half or single precision).
double weightBytes(const Weights& w) {
  // Unlike the helper in decoderWeightBytes, this one includes the packed copy, since it takes up
  // memory whether or not a decoder step reads it.
  auto bytes = [](const Linear& l) {
    return static_cast<double>(l.packed.bytes() + l.w8.bytes() + l.w16.size() * 2 + l.w.size() * 4 +
                               l.b.size() * 4);
  };
  double total = w.tokenEmbedding8.bytes() + w.tokenEmbedding16.size() * 2.0 +
                 w.tokenEmbedding.size() * 4.0 +
                 4.0 * (w.encoderPositions.size() + w.decoderPositions.size());
  total += bytes(w.conv1) + bytes(w.conv2);
  for (const EncoderLayer& l : w.encoder) {
    for (const Linear* p : {&l.q, &l.k, &l.v, &l.o, &l.fc1, &l.fc2}) total += bytes(*p);
  }
  for (const DecoderLayer& l : w.decoder) {
    // The cross-attention keys and values are included here: they are used once per window but
    // stay in memory.
    for (const Linear* p :
         {&l.q, &l.k, &l.v, &l.o, &l.crossQ, &l.crossK, &l.crossV, &l.crossO, &l.fc1, &l.fc2}) {
      total += bytes(*p);
    }
  }
  return total;
}

// Resident memory now, in MB.
double residentMb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first two fields of statm are the total and the resident size in pages. If the file
    // cannot be opened or parsed the result is 0, not an error.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // Counts pages of 4096 bytes in units of a million bytes: 25,000 pages are 102.4 MB.
  return resident * 4096.0 / 1e6;
}

// Best time of `reps` calls of f, over three rounds.
template <typename F>
double bestSeconds(int reps, F&& f) {
  double best = 1e30;
  // Each call is timed alone and the fastest single call wins, out of 90 when reps is 30.
  // Interruptions only add time, so the minimum is closest to the true cost.
  for (int i = 0; i < 3 * reps; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, secondsSince(t));
  }
  return best;
}

// FP32 products of the engine's shapes through OpenBLAS (kernels::linear: output features split
// over the engine's threads) and through oneDNN (PackedLinear with float32 weights: rows split
// over the threads), on weights that are not half floats so neither side narrows them.
nlohmann::json compareF32(const ModelConfig& c) {
  const int t = c.maxSourcePositions, d = c.dModel;
  // The matrix shapes of each kind of product in the model. A convolution appears as a product
  // whose input is three frames side by side, and a decoder step has a single row.
  const struct {
    const char* what;
    int rows, in, out;
  } shapes[] = {{"encoder q/k/v/o, cross k/v", t, d, d},
                {"encoder fc1", t, d, c.encoderFfn},
                {"encoder fc2", t, c.encoderFfn, d},
                {"conv1", 2 * t, c.numMelBins * 3, d},
                {"conv2", t, d * 3, d},
                {"decoder step q/k/v/o", 1, d, d},
                {"decoder step fc1", 1, d, c.decoderFfn},
                {"decoder step fc2", 1, c.decoderFfn, d},
                {"decoder step logits", 1, d, c.vocabSize},
                {"decoder prompt fc1 (4 tokens)", 4, d, c.decoderFfn}};
  // A fixed seed gives the same weights and inputs on every run, so results can be compared
  // between runs.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& s : shapes) {
    std::vector<float> w(static_cast<size_t>(s.out) * s.in), x(static_cast<size_t>(s.rows) * s.in),
        y(static_cast<size_t>(s.rows) * s.out);
    for (float& v : w) v = dist(rng) + 1e-7f;
    for (float& v : x) v = dist(rng);
    // Packed once, outside the timed calls, as the engine packs weights ahead of use. The oneDNN
    // times therefore hold no packing cost.
    const PackedLinear packed = PackedLinear::pack(w.data(), s.out, s.in, Precision::kF32);
    // Products of few rows are short and their times noisy, so they get 90 calls against 9 for the
    // large ones.
    const int reps = s.rows < 8 ? 30 : 3;
    const double openblas = bestSeconds(
        reps, [&] { kernels::linear(x.data(), s.rows, s.in, w.data(), nullptr, s.out, y.data()); });
    const double onednn =
        bestSeconds(reps, [&] { packed.apply(x.data(), s.rows, nullptr, y.data()); });
    const double flop = 2.0 * s.rows * s.in * s.out;
    // A speedup above 1 means that oneDNN was faster: 4 ms against 2 ms gives 2.
    rows.push_back({{"shape", s.what},
                    {"m_k_n", {s.rows, s.in, s.out}},
                    {"openblas_ms", openblas * 1e3},
                    {"openblas_gflops", flop / openblas / 1e9},
                    {"onednn_ms", onednn * 1e3},
                    {"onednn_gflops", flop / onednn / 1e9},
                    {"onednn_speedup", openblas / onednn},
                    {"onednn_impl", packed.implementation()}});
  }
  return rows;
}

}  // namespace

// Written by hand, not built from the option parsing in main, so a new option must be added in
// both places.
constexpr const char* kUsage =
    "usage: whisper-perf CONFIG.json [--threads N] [--no-encoder] [--encoder-runs N] [--steps N]\n"
    "                    [--precision auto|f32|bf16|int8] [--isa avx2|avx512|avx512_bf16|amx]\n"
    "                    [--reference] [--compare-f32]\n"
    "\n"
    "Builds the engine on random weights with the shapes of a model configuration (config.json)\n"
    "and prints, as JSON, one encoder window, decoder steps and the peak memory against this\n"
    "machine's measured FP32 GEMM rate, multiply-add peaks (FP32, BF16, INT8 at the engine's\n"
    "instruction-set level) and memory bandwidth.\n"
    "  --reference    float32 weights through OpenBLAS (the engine before oneDNN)\n"
    "  --compare-f32  only time FP32 products of the config's shapes through OpenBLAS and oneDNN\n";

// Measures the machine's limits first, then builds the weights and times the encoder and the
// decoder against those limits. Exits with 0 on success or help, 1 on an exception and 2 when the
// configuration is missing.
int main(int argc, char** argv) {
  if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  int threads = 2, steps = 16, encoderRuns = 1;
  bool encoder = true, reference = false, compare = false;
  // Starts at 2 because argv[1] is the configuration. An option with a value moves i forward, so
  // the value is not read as an option itself. Precision and instruction set are passed on through
  // environment variables, set here before main makes its first call into the backend.
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--steps") && i + 1 < argc)
      steps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-encoder"))
      encoder = false;
    else if (!std::strcmp(argv[i], "--encoder-runs") && i + 1 < argc)
      encoderRuns = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--precision") && i + 1 < argc)
      setenv("VOCANTA_WHISPER_PRECISION", argv[++i], 1);
    else if (!std::strcmp(argv[i], "--isa") && i + 1 < argc)
      setenv("VOCANTA_WHISPER_ISA", argv[++i], 1);
    else if (!std::strcmp(argv[i], "--reference"))
      reference = true;
    else if (!std::strcmp(argv[i], "--compare-f32"))
      compare = true;
  }
  try {
    // Comes before any product, and the report below gives the thread count that blas returns, not
    // the number asked for.
    blas::initialize(threads);
    const ModelConfig c = parseModelConfig(readJsonFile(argv[1], kConfigJsonLimits), argv[1]);
    nlohmann::json out;
    out["config"] = argv[1];
    out["threads"] = blas::threadCount();
    out["openblas_coretype"] = blas::coreType();
    // Returns before any model weights are built, so comparing the products of a large
    // configuration needs only one shape's matrices at a time.
    if (compare) {
      out["cpu"] = cpuFeatures().model;
      out["isa"] = isaName(backend::isa());
      out["f32_products"] = compareF32(c);
      std::cout << out.dump(2) << "\n";
      return 0;
    }
    // Uses the shape of the encoder's fc1 product, so the limit is measured on a matrix size the
    // encoder really multiplies.
    const auto [gflops, gflopsCpu] = gemmGflops(c.maxSourcePositions, c.encoderFfn, c.dModel);
    out["sgemm_gflops_cpu_time"] = gflopsCpu;
    const double bandwidth = readBandwidthGBs(threads);
    // Measured with threads of their own before the weights exist, so neither the engine's work
    // nor its memory disturbs the peaks.
    const nlohmann::json peak = peaks(threads);
    out["peaks"] = peak;
    out["sgemm_gflops"] = gflops;
    out["read_bandwidth_gb_s"] = bandwidth;

    out["rss_before_load_mb"] = residentMb();
    auto t = Clock::now();
    // With --reference no precision is passed, which keeps plain float32 weights for OpenBLAS.
    // Otherwise the precision requested through the environment applies.
    const Weights weights = buildWeights(
        c, randomSource(1), true,
        reference ? std::nullopt : std::optional<Precision>(backend::requestedPrecision()));
    out["build_weights_s"] = secondsSince(t);
    out["weights_mb"] = weightBytes(weights) / 1e6;
    out["rss_after_load_mb"] = residentMb();
    {
      // ru_maxrss is a high-water mark in KiB that never falls. Reading it here separates the peak
      // of building the weights from the final reading, which also covers the encoder and decoder.
      struct rusage loaded {};
      getrusage(RUSAGE_SELF, &loaded);
      out["peak_rss_after_load_mb"] = loaded.ru_maxrss / 1024.0;
    }
    out["parameters"] = weights.parameterCount();
    out["cpu"] = cpuFeatures().model;
    out["isa"] = isaName(backend::isa());
    out["vector_isa"] = kernels::vectorLevel();
    out["precision"] =
        reference ? "f32 (reference: OpenBLAS, float32 weights)" : precisionName(weights.precision);
    out["f16_weights_mb"] = weights.parameterCount() * 2 / 1e6;

    // Allocated even with --no-encoder, since the decoder takes its audio from this buffer.
    std::vector<float> encoded(static_cast<size_t>(c.maxSourcePositions) * c.dModel);
    if (encoder) {
      Encoder enc(weights);
      std::vector<float> mel(static_cast<size_t>(c.numMelBins) * enc.inputFrames());
      std::mt19937 rng(1);
      std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
      for (float& v : mel) v = dist(rng);
      EncoderStages stages;
      // The encoder keeps a pointer to stages, so it is cleared again once the runs are done,
      // before the results are used.
      enc.setStageTimes(&stages);
      t = Clock::now();
      const double cpu = vocanta::os::processCpuSeconds();
      for (int run = 0; run < encoderRuns; ++run) enc.run(mel.data(), encoded.data());
      // The mean of the runs, not the best one, so that it agrees with the stage times, which are
      // also averaged.
      const double s = secondsSince(t) / encoderRuns;
      enc.setStageTimes(nullptr);
      if (!reference) {
        out["encoder_stages"] =
            stageReport(stages, c, weights, peak, encoderRuns, blas::threadCount());
      }
      const double flops = encoderFlops(c);
      out["encoder_s"] = s;
      out["encoder_cpu_s"] = (vocanta::os::processCpuSeconds() - cpu) / encoderRuns;
      out["encoder_gflop"] = flops / 1e9;
      // The time the window would take at the measured GEMM rate: 2000 GFLOP at 200 GFLOPS is 10
      // s. A run of 15 s then gives an encoder_vs_limit of 1.5, where 1 would be the limit itself.
      out["encoder_limit_s"] = flops / (gflops * 1e9);
      out["encoder_vs_limit"] = s / (flops / (gflops * 1e9));
      // Against the peak of the precision the products run at, measured above.
      const char* rate = weights.precision == Precision::kBf16   ? "bf16_gflops"
                         : weights.precision == Precision::kInt8 ? "int8_gops"
                                                                 : "fp32_gflops";
      const double peakRateG = peak[rate].get<double>();
      // The reference runs through OpenBLAS and is compared with the GEMM rate only. The test for
      // a positive peak guards the divisions below.
      if (!reference && peakRateG > 0) {
        out["encoder_fraction_of_peak"] = flops / s / 1e9 / peakRateG;
        out["encoder_cpu_fraction_of_peak"] =
            flops / (out["encoder_cpu_s"].get<double>() / blas::threadCount()) / 1e9 / peakRateG;
      }
      // The same by CPU time: robust when other processes share the cores.
      out["encoder_cpu_vs_limit_cpu"] =
          (out["encoder_cpu_s"].get<double>() / blas::threadCount()) / (flops / (gflopsCpu * 1e9));
    } else {
      std::fill(encoded.begin(), encoded.end(), 0.01f);
    }

    Decoder dec(weights);
    t = Clock::now();
    dec.setAudio(encoded.data());
    out["cross_attention_first_setup_s"] = secondsSince(t);
    // Again, as every later window does (the products made on first use are then kept).
    t = Clock::now();
    const double setupCpu = vocanta::os::processCpuSeconds();
    dec.setAudio(encoded.data());
    out["cross_attention_setup_s"] = secondsSince(t);
    out["cross_attention_setup_cpu_s"] = vocanta::os::processCpuSeconds() - setupCpu;
    std::vector<float> logits(c.vocabSize);
    // Leaves room in the context for the last timed steps. With 448 positions and 16 steps, fill
    // is 432: 16 tokens go in one by one, 416 in one batch and the last 16 one by one, which ends
    // exactly at 448.
    const int fill = c.maxTargetPositions - steps;
    std::vector<int> tokens(fill);
    // Spreads the ids over the vocabulary, and the remainder keeps each one below vocabSize.
    for (int i = 0; i < fill; ++i) tokens[i] = (i * 7919) % c.vocabSize;
    const int row = 0;
    // Short cache: the first steps of a window.
    std::vector<double> shortSteps;
    for (int i = 0; i < steps; ++i) {
      t = Clock::now();
      // One token at a time, as in real decoding. The caches grow with each call, so the order of
      // the feeds decides which cache length is being timed.
      dec.feed(std::span<const int>(&tokens[i], 1), std::span<const int>(&row, 1), logits.data());
      shortSteps.push_back(secondsSince(t));
    }
    // Fills the cache in a single call that is not timed. It carries on after the tokens already
    // fed, at index steps.
    dec.feed(std::span<const int>(tokens.data() + steps, fill - steps), {}, logits.data());
    std::vector<double> fullSteps;
    const double cpuBefore = vocanta::os::processCpuSeconds();
    for (int i = 0; i < steps; ++i) {
      const int token = (100 + i) % c.vocabSize;
      t = Clock::now();
      dec.feed(std::span<const int>(&token, 1), std::span<const int>(&row, 1), logits.data());
      fullSteps.push_back(secondsSince(t));
    }
    // CPU time of the whole loop over all threads, per step. It can therefore exceed the wall time
    // of a step when several threads work.
    out["decoder_token_cpu_ms_full_cache"] =
        (vocanta::os::processCpuSeconds() - cpuBefore) / steps * 1e3;
    // Takes a copy, so sorting leaves the samples in their order. With an even count it returns
    // the upper of the two middle values, index 8 of 16. The median keeps one interrupted step
    // from distorting the result.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double bytes = decoderWeightBytes(weights);
    out["decoder_weight_mb"] = bytes / 1e6;
    out["decoder_token_ms_short_cache"] = median(shortSteps) * 1e3;
    out["decoder_token_ms_full_cache"] = median(fullSteps) * 1e3;
    // The time needed just to read the weights once: 1000 MB at 20 GB/s is 50 ms. The ratio below
    // shows how far a step is from that.
    out["decoder_limit_ms"] = bytes / (bandwidth * 1e9) * 1e3;
    out["decoder_vs_limit"] = median(fullSteps) / (bytes / (bandwidth * 1e9));
    // The caches a step reads as well: the cross-attention keys and values of the window and
    // the self-attention ones of the tokens so far (near-full context here): half floats, or
    // floats under FP32.
    const double cacheValue = weights.precision == Precision::kF32 ? 4.0 : 2.0;
    // The factor 2 stands for keys and values. With half floats, 32 layers, a dModel of 1280 and
    // 1500 + 448 positions this is about 319 MB, enough to move the limit noticeably.
    const double cacheBytes = cacheValue * 2 * c.decoderLayers * c.dModel *
                              (static_cast<double>(c.maxSourcePositions) + c.maxTargetPositions);
    out["decoder_cache_mb"] = cacheBytes / 1e6;
    out["decoder_limit_with_caches_ms"] = (bytes + cacheBytes) / (bandwidth * 1e9) * 1e3;
    out["decoder_vs_limit_with_caches"] =
        median(fullSteps) / ((bytes + cacheBytes) / (bandwidth * 1e9));
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    out["peak_rss_mb"] = usage.ru_maxrss / 1024.0;
    // KiB turned into bytes, over two bytes per parameter. A value of 1 means that the peak equals
    // the size of the weights in half precision.
    out["peak_rss_vs_f16_weights"] = usage.ru_maxrss * 1024.0 / (weights.parameterCount() * 2.0);
    // Asked for after the encoder and decoder have run, so products have been made by the time it
    // reports.
    out["matmul_impl"] = backend::matmulImplementation();
    out["decoder_kernel"] = weights.precision == Precision::kInt8
                                ? std::string("int8 ") + kernels::int8Kernel()
                                : std::string("f16 ") + kernels::vectorLevel();
    std::cout << out.dump(2) << "\n";
  } catch (const std::exception& e) {
    // The report is printed in one piece at the very end, so a failure leaves standard output
    // empty instead of holding half a JSON object.
    std::cerr << "whisper-perf: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
