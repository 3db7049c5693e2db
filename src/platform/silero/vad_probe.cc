// vad-probe FILE: runs our Silero voice-activity detection over a recording and prints the
// speech probability of every 512-sample frame of the first channel, then the speech spans.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/app_folder.h"
#include "base/local_failure.h"
#include "transcription/reader_sample_source.h"
#include "transcription/silero_vad.h"

namespace {

constexpr const char* kUsage =
    "usage: vad-probe FILE\n"
    "\n"
    "Runs Silero voice-activity detection (the service's own runner) over FILE and prints:\n"
    "  frame INDEX PROBABILITY   one line per 512-sample frame (32 ms), first channel\n"
    "  speech START END          each detected span in 16 kHz samples, with seconds\n"
    "\n"
    "FILE is any audio file the service reads directly (WAV, MP3, FLAC, M4A, ...): read\n"
    "through the media layer at 16 kHz, as the service reads a part. Video containers need\n"
    "their audio extracted first.\n"
    "\n"
    "The model folder is the path in QUENLO_SILERO_COREML_MODEL when that is set, else\n"
    "\"SileroVAD\" in the application folder of the build this tool belongs to.\n";

std::filesystem::path modelLocation() {
  if (std::getenv(vocanta::SileroVAD::kModelVariable)) {
    return *vocanta::SileroVAD::defaultModelLocation();
  }
  // This tool lies in bin/ of the build tree, beside the application folder.
  const std::filesystem::path bin =
      vocanta::app_folder::runningExecutable().value_or(std::filesystem::path()).parent_path();
  return vocanta::app_folder::vadModel(vocanta::app_folder::resources(
      bin.parent_path() / vocanta::app_folder::folderName(VOCANTA_APP_NAME)));
}

int run(const std::filesystem::path& file) {
  const std::filesystem::path model = modelLocation();
  vocanta::ReaderSampleSource source(file);
  const int64_t length = source.length();

  {
    vocanta::ReaderSampleSource first(file);
    vocanta::SileroVAD vad(1, model);
    std::vector<float> block;
    int64_t index = 0;
    for (int64_t m = 0; m < length; m += vocanta::SileroVAD::kBlockSamples) {
      const int64_t u = std::min(m + vocanta::SileroVAD::kBlockSamples, length);
      first.read(0, m, u, block);
      block.resize(static_cast<size_t>(u - m), 0.0f);
      for (int64_t f = 0; f < u - m; f += vocanta::SileroVAD::kFrameSamples, ++index) {
        std::span<const float> frame(block.data() + f,
                                     static_cast<size_t>(std::min<int64_t>(512, u - m - f)));
        float p = vad.probability(std::span<const std::span<const float>>(&frame, 1));
        std::printf("frame %lld %.6f\n", static_cast<long long>(index), p);
      }
    }
  }

  const double seconds = static_cast<double>(length) / vocanta::SileroVAD::kSampleRate;
  vocanta::SileroVAD::Detection detection = vocanta::SileroVAD::speech(source, seconds, 0, model);
  for (const vocanta::SpeechSpan& span : detection.spans) {
    std::printf("speech %lld %lld (%.3f s - %.3f s)\n", static_cast<long long>(span.start),
                static_cast<long long>(span.end), span.start / 16000.0, span.end / 16000.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  try {
    return run(argv[1]);
  } catch (const vocanta::LocalFailure& failure) {
    std::fprintf(stderr, "vad-probe: %s\n", failure.message().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vad-probe: %s\n", error.what());
  }
  return 1;
}
