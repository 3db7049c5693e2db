#include "platform/whisper/mel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/whisper/blas.h"

namespace vocanta::whisper {
namespace {

double hzToMel(double hz) {
  constexpr double kLinearTop = 1000.0, kLogStep = 0.06875177742094912;  // ln(6.4) / 27
  if (hz < kLinearTop) return 3.0 * hz / 200.0;
  return 15.0 + std::log(hz / kLinearTop) / kLogStep;
}

double melToHz(double mel) {
  constexpr double kLogStep = 0.06875177742094912;
  if (mel < 15.0) return 200.0 * mel / 3.0;
  return 1000.0 * std::exp(kLogStep * (mel - 15.0));
}

}  // namespace

std::vector<float> slaneyMelFilters(int nMels, int nFft, int samplingRate) {
  const int bins = nFft / 2 + 1;
  const double top = samplingRate / 2.0;
  std::vector<double> edges(nMels + 2);
  const double melMax = hzToMel(top);
  for (int i = 0; i < nMels + 2; ++i) edges[i] = melToHz(melMax * i / (nMels + 1));
  std::vector<float> filters(static_cast<size_t>(nMels) * bins);
  for (int m = 0; m < nMels; ++m) {
    const double norm = 2.0 / (edges[m + 2] - edges[m]);
    for (int b = 0; b < bins; ++b) {
      const double f = top * b / (bins - 1);
      const double rising = (f - edges[m]) / (edges[m + 1] - edges[m]);
      const double falling = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      filters[static_cast<size_t>(m) * bins + b] =
          static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
    }
  }
  return filters;
}

MelFrontEnd::MelFrontEnd(const AudioConfig& config, int nMels)
    : nMels_(nMels), nFft_(config.nFft), hop_(config.hopLength), bins_(config.nFft / 2 + 1) {
  basis_.resize(static_cast<size_t>(nFft_) * 2 * bins_);
  for (int n = 0; n < nFft_; ++n) {
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / nFft_);
    for (int k = 0; k < bins_; ++k) {
      // Reduce the phase exactly in integers before the trigonometry.
      const double phase = 2.0 * std::numbers::pi * ((static_cast<int64_t>(n) * k) % nFft_) / nFft_;
      basis_[static_cast<size_t>(n) * 2 * bins_ + k] = static_cast<float>(window * std::cos(phase));
      basis_[static_cast<size_t>(n) * 2 * bins_ + bins_ + k] =
          static_cast<float>(-window * std::sin(phase));
    }
  }
  filters_ = slaneyMelFilters(nMels, nFft_, config.samplingRate);
}

std::vector<float> MelFrontEnd::compute(std::span<const float> samples, size_t padding,
                                        int* framesOut) const {
  const size_t length = samples.size() + padding;
  const int half = nFft_ / 2;
  const int frames = static_cast<int>(length / hop_);
  *framesOut = frames;
  std::vector<float> mel(static_cast<size_t>(nMels_) * frames);
  if (frames == 0) return mel;

  // Sample i of the centred signal, reflected at both ends (without repeating the edge).
  auto at = [&](int64_t i) -> float {
    const auto n = static_cast<int64_t>(length);
    if (n == 1) return samples.empty() ? 0.0f : samples[0];
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
    return static_cast<size_t>(i) < samples.size() ? samples[i] : 0.0f;
  };

  // Frames in blocks so the working set stays small for long inputs.
  constexpr int kBlock = 512;
  std::vector<float> framed(static_cast<size_t>(kBlock) * nFft_);
  std::vector<float> spectrum(static_cast<size_t>(kBlock) * 2 * bins_);
  std::vector<float> power(static_cast<size_t>(kBlock) * bins_);
  std::vector<float> melBlock(static_cast<size_t>(kBlock) * nMels_);
  for (int first = 0; first < frames; first += kBlock) {
    const int count = std::min(kBlock, frames - first);
    for (int f = 0; f < count; ++f) {
      const int64_t start = static_cast<int64_t>(first + f) * hop_ - half;
      float* row = framed.data() + static_cast<size_t>(f) * nFft_;
      if (start >= 0 && start + nFft_ <= static_cast<int64_t>(samples.size())) {
        std::copy_n(samples.data() + start, nFft_, row);
      } else {
        for (int n = 0; n < nFft_; ++n) row[n] = at(start + n);
      }
    }
    blas::sgemm(false, false, count, 2 * bins_, nFft_, 1.0f, framed.data(), nFft_, basis_.data(),
                2 * bins_, 0.0f, spectrum.data(), 2 * bins_);
    for (int f = 0; f < count; ++f) {
      const float* s = spectrum.data() + static_cast<size_t>(f) * 2 * bins_;
      float* p = power.data() + static_cast<size_t>(f) * bins_;
      for (int k = 0; k < bins_; ++k) p[k] = s[k] * s[k] + s[bins_ + k] * s[bins_ + k];
    }
    blas::sgemm(false, true, count, nMels_, bins_, 1.0f, power.data(), bins_, filters_.data(),
                bins_, 0.0f, melBlock.data(), nMels_);
    for (int f = 0; f < count; ++f) {
      for (int m = 0; m < nMels_; ++m) {
        mel[static_cast<size_t>(m) * frames + first + f] =
            std::log10(std::max(melBlock[static_cast<size_t>(f) * nMels_ + m], 1e-10f));
      }
    }
  }
  const float top = *std::max_element(mel.begin(), mel.end());
  for (float& v : mel) v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
  return mel;
}

float loudnessSpread(const float* mel, int nMels, int stride, int first, int count) {
  constexpr int kSmoothing = 10;  // frames of 10 ms
  if (count < kSmoothing || nMels <= 0) return 0.0f;
  std::vector<double> loudness(count, 0.0);
  for (int b = 0; b < nMels; ++b) {
    const float* row = mel + static_cast<size_t>(b) * stride + first;
    for (int f = 0; f < count; ++f) loudness[f] += row[f];
  }
  double window = 0;
  for (int f = 0; f < kSmoothing; ++f) window += loudness[f];
  const int n = count - kSmoothing + 1;
  double sum = 0, sumSquares = 0;
  for (int f = 0; f < n; ++f) {
    if (f > 0) window += loudness[f + kSmoothing - 1] - loudness[f - 1];
    const double smooth = window / (kSmoothing * static_cast<double>(nMels));
    sum += smooth;
    sumSquares += smooth * smooth;
  }
  const double mean = sum / n;
  return static_cast<float>(std::sqrt(std::max(0.0, sumSquares / n - mean * mean)));
}

}  // namespace vocanta::whisper
