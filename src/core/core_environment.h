#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/core_timer.h"
#include "platform/whisper/options.h"

namespace vocanta {

namespace whisper {
class Recognizer;
}

// Where the wall time of one transcription job went, in seconds.
struct TranscriptionTimings {
  double decode = 0;       // measuring parts, decoded copies, reading the chunks' samples
  double detection = 0;    // speech detection of every part
  double recognition = 0;  // the recognizer's calls
  double total = 0;        // the whole job; the rest is bookkeeping
  int64_t chunks = 0;
};

// Loads a recognizer from a validated variant folder. Blocking: called in the worker pool.
using RecognizerLoader =
    std::function<std::shared_ptr<whisper::Recognizer>(const std::filesystem::path& folder)>;

// The service's loader: the folder's checkpoint, on the recognizer's default thread count.
std::shared_ptr<whisper::Recognizer> loadRecognizerFromFolder(const std::filesystem::path& folder);

// Looks on at the transcription jobs; benchmarks measure through it. Both calls run on the
// core's strand and must return quickly. Empty members are not called.
struct TranscriptionObserver {
  // Once per job, before its first chunk: may change the recognition options of every chunk
  // (a benchmark on random weights fixes the decode length, for example).
  std::function<void(whisper::DecodingOptions& options)> adjustRecognition;
  // Once per job, when it has ended (succeeded or failed), with where its time went.
  std::function<void(const std::string& noteId, const TranscriptionTimings& timings)> jobEnded;
};

// What the core takes from the machine besides its data root: the clock and the timers, the wait
// between two attempts of a model download, how a validated model folder becomes a recognizer,
// and an observer of the transcription jobs. The default is the service's own behaviour; tests
// and benchmarks hand the core another in code (LocalCore::Options), never through the command
// line, the process environment or a request.
struct CoreEnvironment {
  // The time playback tickets are issued at and checked against.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // The core's timers: the idle release of a suspended model, the keepalives of event streams,
  // the retry of note states the disk refused. Tests give timers on a clock they move.
  CoreTimers timers = steadyTimers();
  // The wait between two attempts of a model download, in the worker pool. Empty: the real
  // wait, cut short by a suspend.
  std::function<void(std::chrono::seconds)> waitBeforeDownloadRetry;
  // The last step of a preparation, once the folder passed validation.
  RecognizerLoader loadRecognizer = loadRecognizerFromFolder;
  TranscriptionObserver transcriptionObserver;
};

}  // namespace vocanta
