// Media layer benchmark: times the waveform computation and whole-file 16 kHz reading next to
// FFmpeg's own command, on generated audio (usage below).

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/previews.h"
#include "platform/av/sample_reader.h"
#include "testing/temp_dir.h"
#include "testing/tool_help.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: vocanta_av_bench [MINUTES]\n"
    "\n"
    "Generates MINUTES (default 60) of 44.1 kHz stereo audio as MP3 and as WAV in a temporary\n"
    "folder under TMPDIR (removed at the end) and, for each file, times reading it whole as\n"
    "16 kHz mono in blocks of 524,288 samples and computing its waveform, next to\n"
    "`ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -y /dev/null` in the same run, with the peak\n"
    "resident memory. Needs the ffmpeg command.\n";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void measure(const std::filesystem::path& file) {
  std::printf("%s (%.1f MB)\n", file.filename().c_str(), std::filesystem::file_size(file) / 1e6);

  auto start = Clock::now();
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-ac", "1", "-ar", "16000",
       "-f", "f32le", "-y", "/dev/null"});
  double ffmpegSeconds = secondsSince(start);

  start = Clock::now();
  vocanta::av::SampleReader reader(file);
  const int64_t block = 524288;
  int64_t total = 0;
  for (int64_t m = 0; m < reader.length(); m += block) {
    total += static_cast<int64_t>(
        reader.read(vocanta::av::kAllChannels, m, std::min(m + block, reader.length())).size());
  }
  double readSeconds = secondsSince(start);

  start = Clock::now();
  vocanta::av::SampleReader perChannel(file);
  for (int64_t m = 0; m < perChannel.length(); m += block) {
    for (int c = 0; c < perChannel.channels(); ++c) {
      perChannel.read(c, m, std::min(m + block, perChannel.length()));
    }
  }
  double perChannelSeconds = secondsSince(start);

  start = Clock::now();
  std::string waveform = vocanta::MediaPreviews::waveform(file);
  double waveformSeconds = secondsSince(start);

  std::printf("  ffmpeg -ac 1 -ar 16000 -f f32le     %7.2f s\n", ffmpegSeconds);
  std::printf("  read 16 kHz mono, 524288 blocks     %7.2f s  (%.2fx ffmpeg, %lld samples)\n",
              readSeconds, readSeconds / ffmpegSeconds, static_cast<long long>(total));
  std::printf("  read each channel, 524288 blocks    %7.2f s  (%.2fx ffmpeg)\n", perChannelSeconds,
              perChannelSeconds / ffmpegSeconds);
  std::printf("  waveform                            %7.2f s  (%.2fx ffmpeg, %zu bytes)\n",
              waveformSeconds, waveformSeconds / ffmpegSeconds, waveform.size());
  std::printf("  peak resident memory so far         %7.1f MB\n", peakKilobytes() / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  vocanta::testing::TempDir temp;
  const std::filesystem::path& folder = temp.path();
  auto wav = folder / "long.wav";
  auto mp3 = folder / "long.mp3";
  std::string seconds = std::to_string(minutes * 60);
  std::printf("generating %d minutes of 44.1 kHz stereo...\n", minutes);
  bool made = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=44100:duration=" + seconds, "-f", "lavfi", "-i",
                   "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration=" + seconds,
                   "-filter_complex", "[0][1]join=inputs=2:channel_layout=stereo", "-c:a",
                   "pcm_s16le", wav.string()}) &&
              run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", wav.string(), "-c:a",
                   "libmp3lame", "-b:a", "128k", mp3.string()});
  if (made) {
    std::printf("baseline resident memory            %7.1f MB\n", peakKilobytes() / 1024.0);
    measure(mp3);
    measure(wav);
  }
  return made ? 0 : 1;
}
