#include "platform/whisper/onednn.h"

#include <omp.h>

#include "platform/whisper/backend.h"

namespace vocanta::whisper::onednn {

const dnnl::engine& engine() {
  static const dnnl::engine cpu = [] {
    backend::initialize();
    return dnnl::engine(dnnl::engine::kind::cpu, 0);
  }();
  return cpu;
}

dnnl::stream& threadStream() {
  thread_local dnnl::stream stream(engine());
  return stream;
}

void singleThreaded() {
  thread_local bool done = false;
  if (!done) {
    omp_set_num_threads(1);
    done = true;
  }
}

}  // namespace vocanta::whisper::onednn
