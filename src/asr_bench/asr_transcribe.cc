// asr-transcribe: transcribes audio files the way the service's transcription job does (the part
// measured and made readable, Silero speech detection, chunks of at most 30 s packed from the
// speech, the service's recognition options, segment times mapped back onto the recording),
// with one recognizer loaded once for all files. Prints one JSON object per line: one per file
// with its text, language, segments and timings, then the engine's set-up. Used by
// asr-bench; not part of the product.

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/app_folder.h"
#include "platform/av/sample_reader.h"
#include "platform/os/elapsed.h"
#include "platform/whisper/backend.h"
#include "platform/whisper/blas.h"
#include "platform/whisper/recognizer.h"
#include "testing/temp_dir.h"
#include "transcription/chunk_assembly.h"
#include "transcription/decode_preview.h"
#include "transcription/recognition_options.h"
#include "transcription/source_parts.h"
#include "transcription/vad_segments.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: asr-transcribe [--precision P] [--threads N] [--language CODE] [--no-vad]\n"
    "                      [--seed N] [--write-chunks DIR [--chunks-only]] MODEL_FOLDER FILE...\n"
    "Transcribes each FILE as the service's transcription job does (speech detection, chunk\n"
    "packing, recognition options) with one recognizer. Prints JSON lines: per file its text,\n"
    "language, segments (on the recording's timeline), seconds, the wall and CPU time of the\n"
    "whole pipeline (elapsed_seconds, cpu_seconds) and the wall time of recognition alone;\n"
    "last, the engine's set-up.\n"
    "Precision: auto, f32, bf16 or int8 (default auto). Language: auto (default) or a code.\n"
    "--no-vad: no speech detection; each file is recognized whole, window after window.\n"
    "--seed N: seeds the sampling of the temperature fallback (default: the service's seed).\n"
    "--write-chunks DIR: writes the samples of each file's chunks, as recognized, to\n"
    "  DIR/K/chunk-I.npy (K: the file's place among the FILEs from 0, I: the chunk's from 0;\n"
    "  16 kHz mono float32). --chunks-only: writes them without recognizing.\n";

// Ends the process with status 2, which tells a wrong command line from a failed run (status 1).
// As it never returns, the option parsing can call it anywhere and carry on as if the input were
// valid.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "asr-transcribe: " << problem << "\n" << kUsage;
  std::exit(2);
}

// Writes samples as a one-dimensional little-endian float32 array in NumPy's .npy format
// (version 1.0: magic, header length, a dict padded with spaces to a multiple of 64 bytes).
void writeNpy(const fs::path& path, const std::vector<float>& samples) {
  // The comma after the count makes the shape a one-element Python tuple; without it the
  // parentheses would hold a plain number.
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                       std::to_string(samples.size()) + ",), }";
  const size_t prefix = 10;  // magic (6), version (2), header length (2)
  // Leaves room for the closing newline, which has to be the last byte of the padded block. For
  // 480000 samples the dict has 62 characters: 10 + 62 = 72, 72 % 64 = 8, so 55 spaces follow.
  // With the newline the header is 118 bytes, and 128 with the prefix.
  header.append(63 - (prefix + header.size()) % 64, ' ');
  header += '\n';
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const uint16_t length = static_cast<uint16_t>(header.size());
  // The length is given because the version ends in a zero byte, at which a plain string output
  // would stop.
  out.write("\x93NUMPY\x01\x00", 8);
  const char lengthBytes[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
  out.write(lengthBytes, 2);
  out << header;
  // The samples are written as they lie in memory, which matches the '<f4' in the header on a
  // little-endian machine only.
  static_assert(std::endian::native == std::endian::little);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  // Stream errors stick, so this one check also covers a file that could not be opened and the
  // writes before it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// What transcribeFile does besides the service's pipeline.
struct DevOptions {
  // Unset keeps the seed that recognitionOptions chose.
  std::optional<unsigned> seed;
  fs::path chunkFolder;  // empty: chunks are not written
  bool recognize = true;
};

// recognizer: null when only the chunks are written.
json transcribeFile(vocanta::whisper::Recognizer* recognizer, const fs::path& file,
                    const std::string& language, bool detectSpeech, const fs::path& work,
                    const DevOptions& dev, const fs::path& chunkFolder) {
  json out;
  out["file"] = file.string();
  // The job reads stored parts named part-N.EXT (a decoded copy lands beside them).
  const fs::path part = work / ("part-0" + file.extension().string());
  // One work folder serves every file in turn. copy_file throws if its target exists, and a
  // decoded copy from the previous file must not be taken for this one's.
  fs::remove(part);
  fs::remove(work / "part-0.decoded.m4a");
  fs::copy_file(file, part);

  // Both clocks start after the copy, so copying the input is not part of the timings. Writing
  // chunk files, if asked for, is.
  const auto started = Clock::now();
  const double cpuBefore = vocanta::os::processCpuSeconds();
  const vocanta::SourcePart source = vocanta::readSourcePart(part, 0);
  vocanta::PartSpeech speech;
  if (detectSpeech) {
    speech = vocanta::detectPartSpeech(source);
  } else {
    // The whole recording as speech: recognized as one input, window after window.
    vocanta::av::SampleReader whole(source.file);
    // The spans stay empty here; the chunk built below covers the slot without them.
    speech.fileLength = whole.length();
    speech.slot = speech.fileLength;
  }
  const double detected = vocanta::os::secondsSince(started);
  // There is a single part, so a single range starting at 0 describes where its samples lie.
  const std::vector<vocanta::SourceRange> ranges{
      vocanta::placeSourceRange(source.file, 0, speech.slot,
                                vocanta::av::secondsToSamples(source.offset), speech.fileLength)};
  // With detection, a file without speech may give no chunks; the loop is then skipped and the
  // result has an empty text and no segments. Without detection there is exactly one chunk,
  // however long: 90 s at 16 kHz make one span from 0 to 1440000, not three chunks of 30 s.
  const std::vector<vocanta::VADChunk> chunks =
      detectSpeech
          ? vocanta::VADSegments::pack(speech.spans, speech.slot)
          : std::vector<vocanta::VADChunk>{{speech.slot, {{0, speech.slot, 0, speech.slot}}}};
  // Without a recognizer the context size is 0, which does no harm as the options are then not
  // used.
  vocanta::whisper::DecodingOptions options =
      vocanta::recognitionOptions(language, recognizer ? recognizer->maxTokenContext() : 0);
  if (dev.seed) options.sampleSeed = *dev.seed;
  if (!chunkFolder.empty()) fs::create_directories(chunkFolder);

  // Opened on source.file and not on the copied part, since the part may have been decoded into
  // another file. The chunks share this reader.
  vocanta::av::SampleReader reader(source.file);
  std::string text;
  std::string detectedLanguage;
  json segments = json::array();
  double recognition = 0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    const vocanta::VADChunk& chunk = chunks[c];
    // The callback ignores its first argument, the part's index, because there is one part to read
    // from.
    const std::vector<float> samples =
        detectSpeech
            ? vocanta::assembleChunk(chunk, ranges,
                                     [&reader](size_t, int64_t start, int64_t end) {
                                       return reader.read(vocanta::av::kAllChannels, start, end);
                                     })
            : reader.read(vocanta::av::kAllChannels, 0, speech.slot);
    if (!chunkFolder.empty()) {
      writeNpy(chunkFolder / ("chunk-" + std::to_string(c) + ".npy"), samples);
    }
    // Comes after the write, so that --chunks-only still produces its files.
    if (!recognizer) continue;
    const auto recognizing = Clock::now();
    const auto results = recognizer->transcribe(samples, options, nullptr, nullptr);
    // Sums the transcribe calls alone; reading samples and writing chunks fall outside it but
    // inside the elapsed time.
    recognition += vocanta::os::secondsSince(recognizing);
    for (const auto& result : results) {
      // The last chunk that reports a language decides the one printed for the whole file.
      if (!result.language.empty()) detectedLanguage = result.language;
      for (const auto& s : result.segments) {
        // The recognizer counts time from the start of the chunk, so both edges are mapped through
        // the chunk's spans to get positions on the recording.
        segments.push_back(
            {{"start", vocanta::mapChunkTime(chunk, s.start, vocanta::SegmentEdge::start)},
             {"end", vocanta::mapChunkTime(chunk, s.end, vocanta::SegmentEdge::end)},
             {"text", s.text}});
        // Joined without a separator: spaces between segments have to come from the segment texts
        // themselves. Only those at the very start are removed below.
        text += s.text;
      }
    }
  }
  const double elapsed = vocanta::os::secondsSince(started);
  const size_t first = text.find_first_not_of(' ');
  // npos means the text is empty or all spaces, and substr would throw on it.
  out["text"] = first == std::string::npos ? "" : text.substr(first);
  out["language"] = detectedLanguage;
  out["segments"] = segments;
  out["seconds"] = source.seconds;
  out["chunks"] = chunks.size();
  out["elapsed_seconds"] = elapsed;
  // Media decoding in child processes (when a decoded copy is made) is not counted.
  out["cpu_seconds"] = vocanta::os::processCpuSeconds() - cpuBefore;
  out["detection_seconds"] = detected;
  out["recognition_seconds"] = recognition;
  return out;
}

}  // namespace

// Parses and checks the command line before anything is loaded, then handles the files in order. A
// file that fails gets a line with an "error" field and the status stays 0, so callers must look
// at the lines and not just at the status.
int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string language = "auto";
  bool detectSpeech = true;
  int threads = 0;
  DevOptions dev;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances `i` past the value, so the loop goes on with the argument after it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--precision") {
      const std::string p = value();
      try {
        // Called for its check alone; the result is dropped. The text itself goes into the
        // environment, which has to happen before the recognizer is loaded.
        vocanta::whisper::parsePrecision(p);
      } catch (const std::invalid_argument& e) {
        usage(e.what());
      }
      setenv("VOCANTA_WHISPER_PRECISION", p.c_str(), 1);
    } else if (arg == "--threads") {
      threads = std::atoi(value().c_str());
      // atoi gives 0 for text that is not a number, so this test catches that as well. A `threads`
      // of 0 therefore means that the option was not given.
      if (threads < 1) usage("--threads needs a positive number");
    } else if (arg == "--language") {
      language = value();
    } else if (arg == "--no-vad") {
      detectSpeech = false;
    } else if (arg == "--seed") {
      const std::string n = value();
      char* end = nullptr;
      // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8.
      const unsigned long seed = std::strtoul(n.c_str(), &end, 0);
      // strtoul leaves `end` at the first character it can't use, so "12x" fails on the 'x'. Empty
      // input leaves it at the terminator and needs its own test, and a minus sign would be
      // accepted and wrapped round to a large number.
      if (n.empty() || *end != '\0' || n[0] == '-' || seed > 0xffffffffUL) {
        usage("--seed needs a number from 0 to 4294967295");
      }
      dev.seed = static_cast<unsigned>(seed);
    } else if (arg == "--write-chunks") {
      dev.chunkFolder = value();
    } else if (arg == "--chunks-only") {
      dev.recognize = false;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg.starts_with("--")) {
      usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  // The first positional argument is the model folder, which must be given even with
  // --chunks-only, though it is not loaded then.
  if (positional.size() < 2) usage("give a model folder and at least one file");
  if (!dev.recognize && dev.chunkFolder.empty()) usage("--chunks-only needs --write-chunks");
  // Line buffering lets a reader on a pipe see each result as soon as its file is done. It must be
  // set before the first output to stdout.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The voice-activity model of the build's application folder unless one is named.
  const fs::path vad =
      vocanta::app_folder::vadModel(vocanta::app_folder::resources(VOCANTA_APP_DIR));
  ::setenv("QUENLO_SILERO_COREML_MODEL", vad.c_str(), 0);
  try {
    const auto loading = Clock::now();
    std::unique_ptr<vocanta::whisper::Recognizer> recognizer;
    // A failure here goes to the outer handler and ends the run, since no file could be recognized
    // without the model.
    if (dev.recognize) recognizer = vocanta::whisper::Recognizer::load(positional[0], threads);
    const double loadSeconds = vocanta::os::secondsSince(loading);
    vocanta::testing::TempDir work;
    // Files start at index 1, after the model folder, and their chunk folders count from 0: the
    // third FILE writes to DIR/2.
    for (size_t i = 1; i < positional.size(); ++i) {
      json line;
      // Keeps a failure to its own file, so the remaining ones are still processed.
      try {
        const fs::path chunkFolder =
            dev.chunkFolder.empty() ? fs::path() : dev.chunkFolder / std::to_string(i - 1);
        line = transcribeFile(recognizer.get(), positional[i], language, detectSpeech, work.path(),
                              dev, chunkFolder);
      } catch (const std::exception& e) {
        line = {{"file", positional[i]}, {"error", e.what()}};
      }
      // Text that is not valid UTF-8 gets replacement characters. By default dump would throw, and
      // this call is outside the inner handler, so one bad string would end the whole run.
      std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }
    if (!recognizer) return 0;
    // Last: the products' implementation is known once they have run.
    json engine;
    engine["load_seconds"] = loadSeconds;
    // Asked of the loaded recognizer and not copied from the option, as is the thread count below
    // from its library.
    engine["precision"] = vocanta::whisper::precisionName(recognizer->precision());
    engine["isa"] = vocanta::whisper::isaName(vocanta::whisper::backend::isa());
    engine["matmul_impl"] = vocanta::whisper::backend::matmulImplementation();
    engine["threads"] = vocanta::whisper::blas::threadCount();
    engine["cpu"] = vocanta::whisper::cpuFeatures().model;

    std::cout << json{{"engine", engine}}.dump() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "asr-transcribe: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
