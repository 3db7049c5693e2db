#pragma once

#include <vector>

#include "platform/av/handles.h"

namespace vocanta::av {

// Converts decoded audio frames into planar 32-bit float at a chosen rate, keeping every
// channel, or summing all channels into one. Built on libswresample; resampling is continuous
// across frames, so the output of consecutive frames is the output of one long stream.
class FloatConverter {
 public:
  enum class Channels { kKeep, kSum };

  FloatConverter(int outputRate, Channels channels);

  FloatConverter(const FloatConverter&) = delete;
  FloatConverter& operator=(const FloatConverter&) = delete;

  // Converts samples [offset, frame.nb_samples) of `frame`, appending the output to `out`
  // (one vector per output channel; resized on first use). The first frame fixes the input
  // rate, channel count and format; a later frame that changes them throws MediaError.
  void convert(const AVFrame& frame, int offset, std::vector<std::vector<float>>& out);

  // Appends what the resampler still holds at the end of the stream.
  void flush(std::vector<std::vector<float>>& out);

 private:
  void setUp(const AVFrame& frame);
  void run(const uint8_t** input, int count, std::vector<std::vector<float>>& out);

  int outputRate_;
  Channels channels_;
  ResamplerPtr resampler_;
  int inputRate_ = 0;
  int inputChannels_ = 0;
  int inputFormat_ = -1;
  int outputChannels_ = 0;
  std::vector<const uint8_t*> planes_;
  std::vector<uint8_t*> outputs_;
};

}  // namespace vocanta::av
