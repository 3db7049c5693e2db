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

}  // namespace vocanta::whisper::onednn
