#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/av/audio_file.h"

namespace vocanta::av {

// The rate of every position on the transcription timeline.
inline constexpr int kTimelineRate = 16000;

// Channel selection meaning "all channels summed".
inline constexpr int kAllChannels = -1;

// frames / rate * 16000, rounded with halves away from zero.
int64_t timelineSamples(int64_t frames, int rate);

// seconds * 16000, rounded with halves away from zero.
int64_t secondsToSamples(double seconds);

// Reads an audio file (one the audio file reader accepts) as 16 kHz float samples on a
// timeline whose position 0 is the file's first frame.
//
// One reader stays open across the reads of one job: reads that move forward continue the
// running decoder, so reading a file block after block decodes it once. Reading every channel
// of one block in turn decodes the block once too (the decoded block is kept for all
// channels). Reads that go back, or far ahead, reposition: in formats whose timestamps are
// exact (PCM, MP4/QuickTime, Matroska, FLAC, Ogg) by seeking to a second before the start and
// decoding forward from there; in the others (MP3, raw AAC, ...) by decoding from the file's
// start, never trusting a coarse seek.
//
// Counts: every position below `length()` yields exactly one sample, so a read of [a, b)
// inside the file returns b - a samples. PCM is exact to the sample; compressed formats are
// placed by their timestamps after a seek (within a frame).
//
// Not thread-safe: one reader belongs to one job.
class SampleReader {
 public:
  // Throws MediaError as openAudioFile does.
  explicit SampleReader(const std::filesystem::path& path);
  ~SampleReader();

  const AudioFileInfo& info() const { return info_; }
  int channels() const { return info_.channels; }
  // Length in 16 kHz samples: timelineSamples(frames, sample rate).
  int64_t length() const { return length_; }

  // Samples [start, end) of `channel` (an index, or kAllChannels for the sum), clipped to
  // [0, length()). Throws std::out_of_range for a channel the file does not have, MediaError
  // for a decoding failure.
  std::vector<float> read(int channel, int64_t start, int64_t end);

  // The same for a stretch given in seconds (each end rounded to the nearest sample).
  std::vector<float> readSeconds(int channel, double start, double end);

  // Implementation detail, public only for the helpers of the source file.
  struct State;

 private:
  AudioFileInfo info_;
  int64_t length_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace vocanta::av
