#include "platform/whisper/onednn.h"

#include <omp.h>

#include <vector>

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

dnnl::primitive_attr userScratchpad(dnnl::primitive_attr attr) {
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

dnnl::memory threadScratchpad(const dnnl::memory::desc& desc) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < desc.get_size()) buffer.resize(desc.get_size());
  return dnnl::memory(desc, engine(), buffer.data());
}

}  // namespace vocanta::whisper::onednn
