#pragma once

#include <oneapi/dnnl/dnnl.hpp>

namespace vocanta::whisper::onednn {

// The process's oneDNN CPU engine (made after backend::initialize(), so the cap holds).
const dnnl::engine& engine();
// A stream of the calling thread.
dnnl::stream& threadStream();
// Makes oneDNN run single-threaded on the calling thread: the engine spreads work over its own
// threads, and oneDNN's OpenMP team would only compete with them.
void singleThreaded();

// Attributes with the scratchpad left to the caller: oneDNN's own is shared between threads,
// and the engine runs one primitive on several threads at once.
dnnl::primitive_attr userScratchpad(dnnl::primitive_attr attr = {});
// Scratchpad memory of the calling thread for a primitive (grown as needed, kept).
dnnl::memory threadScratchpad(const dnnl::memory::desc& desc);

}  // namespace vocanta::whisper::onednn
