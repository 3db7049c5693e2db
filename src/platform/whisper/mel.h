#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/whisper/config.h"

namespace vocanta::whisper {

// Slaney-scale, Slaney-normalised triangular filters from 0 Hz to half the sampling rate:
// nMels rows of nFft / 2 + 1 weights.
std::vector<float> slaneyMelFilters(int nMels, int nFft, int samplingRate);

// Whisper's log-mel front end: periodic Hann window, centred frames with reflected edges,
// power spectrum, mel filters, log10 clamped at 1e-10 and at 8 below the maximum, then
// (x + 4) / 4. The last (half-empty) frame is dropped, so n samples give n / hop frames.
class MelFrontEnd {
 public:
  explicit MelFrontEnd(const AudioConfig& config, int nMels);

  // Log-mel of `samples` followed by `padding` zero samples, row-major [nMels][frames].
  // REQUIRES: blas::initialize().
  std::vector<float> compute(std::span<const float> samples, size_t padding, int* frames) const;

  int nMels() const { return nMels_; }
  const std::vector<float>& filters() const { return filters_; }

 private:
  int nMels_;
  int nFft_;
  int hop_;
  int bins_;
  std::vector<float> basis_;    // [nFft][2 * bins]: windowed cosines then sines
  std::vector<float> filters_;  // [nMels][bins]
};

// How much the loudness of a stretch of log-mel frames moves: the standard deviation over
// frames [first, first + count) of the frame's mean over the bins, smoothed over 100 ms.
// `mel` is [nMels][stride] as MelFrontEnd gives it. Speech rises and falls with its syllables
// and pauses (0.09 to 0.5 over the project's recordings); silence, steady noise and tones
// stay flat (at most 0.011). 0 for fewer frames than the smoothing takes.
float loudnessSpread(const float* mel, int nMels, int stride, int first, int count);

// Below this loudness spread a stretch holds no speech, whatever a model makes of it.
inline constexpr float kSteadySoundSpread = 0.03f;

}  // namespace vocanta::whisper
