#include "platform/whisper/blas.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/os/cpu_count.h"
#include "platform/whisper/backend.h"
#include "platform/whisper/pool.h"

namespace vocanta::whisper::blas {
namespace {

// CBLAS enum values, fixed by the CBLAS interface.
constexpr int kRowMajor = 101;
constexpr int kNoTrans = 111;
constexpr int kTrans = 112;

using SgemmFn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                         float, float*, int);
using SgemvFn = void (*)(int, int, int, int, float, const float*, int, const float*, int, float,
                         float*, int);
using SetThreadsFn = void (*)(int);

struct Library {
  SgemmFn sgemm = nullptr;
  SgemvFn sgemv = nullptr;
  std::string coreType;
  int threads = 1;
};

Library& library() {
  static Library lib;
  return lib;
}

std::once_flag loadOnce;

void load(int threads) {
  Library& lib = library();
  if (const char* user = std::getenv("OPENBLAS_CORETYPE"); user != nullptr && *user != '\0') {
    lib.coreType = user;
  } else {
    lib.coreType = preferredCoreType();
    if (!lib.coreType.empty()) setenv("OPENBLAS_CORETYPE", lib.coreType.c_str(), 0);
  }
  setenv("OPENBLAS_NUM_THREADS", "1", 0);  // its own threads would only idle
  void* handle = nullptr;
  for (const char* name : {"libopenblas.so.0", "libopenblas.so"}) {
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error(std::string("OpenBLAS could not be loaded: ") +
                             (why != nullptr ? why : "not found"));
  }
  lib.sgemm = reinterpret_cast<SgemmFn>(dlsym(handle, "cblas_sgemm"));
  lib.sgemv = reinterpret_cast<SgemvFn>(dlsym(handle, "cblas_sgemv"));
  auto setThreads = reinterpret_cast<SetThreadsFn>(dlsym(handle, "openblas_set_num_threads"));
  if (lib.sgemm == nullptr || lib.sgemv == nullptr) {
    throw std::runtime_error("OpenBLAS lacks cblas_sgemm or cblas_sgemv");
  }
  if (threads <= 0) threads = cpu::usableCpus();
  lib.threads = threads > 0 ? threads : 1;
  // Products are split across the engine's own threads; each call runs on its caller.
  if (setThreads != nullptr) setThreads(1);
  ThreadPool::instance().resize(lib.threads);
}

}  // namespace

std::string preferredCoreType() {
  // Under the engine's instruction-set cap (VOCANTA_WHISPER_ISA).
  if (backend::isa() >= Isa::kAvx512) return "SkylakeX";
  if (cpuFeatures().avx2) return "Haswell";
  return "";
}

void initialize(int threads) {
  std::call_once(loadOnce, [threads] { load(threads); });
}

std::string coreType() {
  initialize();
  return library().coreType;
}

int threadCount() {
  initialize();
  return library().threads;
}

void sgemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
  library().sgemm(kRowMajor, transA ? kTrans : kNoTrans, transB ? kTrans : kNoTrans, m, n, k, alpha,
                  a, lda, b, ldb, beta, c, ldc);
}

void sgemv(bool transA, int m, int n, float alpha, const float* a, int lda, const float* x,
           float beta, float* y) {
  library().sgemv(kRowMajor, transA ? kTrans : kNoTrans, m, n, alpha, a, lda, x, 1, beta, y, 1);
}

}  // namespace vocanta::whisper::blas
