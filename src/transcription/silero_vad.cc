#include "transcription/silero_vad.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include "base/app_folder.h"
#include "base/local_failure.h"
#include "platform/crypto/sha256.h"

namespace vocanta {
namespace {

constexpr const char* kModelMissing = "语音检测组件缺失或校验失败，请更新 Mac 组件。";
constexpr const char* kModelIncompatible = "语音检测组件格式不兼容，请更新 Mac 组件。";
constexpr const char* kBadChannels = "VAD 声道数不合法";
constexpr const char* kBadFrames = "VAD 音频帧不合法";
constexpr const char* kBadResult = "VAD 结果不完整";
constexpr const char* kBadOffset = "音轨起始时间不合法";
constexpr const char* kBadTimeline = "VAD 音频时间轴不一致";

// No model file of ours comes near this; anything larger fails the digest check unread.
constexpr std::streamsize kMaxModelFileBytes = 64 << 20;

std::optional<std::string> readModelFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxModelFileBytes) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  if (!in || in.gcount() != size) return std::nullopt;
  return bytes;
}

silero::SileroRunner loadEngine(int channels, const std::optional<std::filesystem::path>& model,
                                const ModelDigests& digests) {
  if (channels < 1) throw LocalFailure(422, kBadChannels);
  const std::optional<std::filesystem::path> location =
      model ? model : SileroVAD::defaultModelLocation();
  if (!location) throw LocalFailure(422, kModelMissing);
  std::optional<std::string> engine_bytes;
  for (const auto& [relative, expected] : digests) {
    std::optional<std::string> bytes = readModelFile(*location / relative);
    if (!bytes || crypto::hexLower(crypto::sha256(*bytes)) != expected) {
      throw LocalFailure(422, kModelMissing);
    }
    if (relative == SileroVAD::kModelFile) engine_bytes = std::move(bytes);
  }
  // The engine is built from the very bytes whose digest was checked.
  if (!engine_bytes) throw LocalFailure(422, kModelMissing);
  try {
    return silero::SileroRunner::fromModelBytes(*engine_bytes);
  } catch (const silero::IncompatibleModel&) {
    throw LocalFailure(422, kModelIncompatible);
  }
}

// Seconds to samples, halves away from zero; non-finite or absurd times are refused.
int64_t toSamples(double seconds) {
  double samples = seconds * static_cast<double>(SileroVAD::kSampleRate);
  if (!std::isfinite(samples) || std::fabs(samples) > 9.0e18) throw LocalFailure(422, kBadOffset);
  return std::llround(samples);
}

}  // namespace

const ModelDigests& SileroVAD::modelDigests() {
  static const ModelDigests digests = {
      {kModelFile, "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3"},
  };
  return digests;
}

std::optional<std::filesystem::path> SileroVAD::defaultModelLocation(
    const std::optional<std::filesystem::path>& resources) {
  if (const char* configured = std::getenv(kModelVariable)) return configured;
  if (!resources) return std::nullopt;
  return app_folder::vadModel(*resources);
}

SileroVAD::SileroVAD(int channels, const std::optional<std::filesystem::path>& model)
    : SileroVAD(channels, model, modelDigests()) {}

SileroVAD::SileroVAD(int channels, const std::optional<std::filesystem::path>& model,
                     const ModelDigests& digests)
    : channels_(static_cast<size_t>(std::max(channels, 0)),
                Channel{loadEngine(channels, model, digests)}) {}

float SileroVAD::Channel::step(std::span<const float> frame) {
  std::copy(context.begin(), context.end(), input.begin());
  auto padded = input.begin() + kContextSamples;
  std::copy(frame.begin(), frame.end(), padded);
  std::fill(padded + static_cast<long>(frame.size()), input.end(), 0.0f);

  const float p = runner.run(input, state);
  if (!std::isfinite(p)) throw LocalFailure(422, kBadResult);

  std::copy(input.end() - kContextSamples, input.end(), context.begin());
  return p;
}

void SileroVAD::Channel::steps(std::span<const float> block, std::vector<float>& out) {
  out.clear();
  for (size_t f = 0; f < block.size(); f += kFrameSamples) {
    out.push_back(step(block.subspan(f, std::min<size_t>(kFrameSamples, block.size() - f))));
  }
}

float SileroVAD::probability(std::span<const std::span<const float>> frames) {
  if (frames.size() != channels_.size()) throw LocalFailure(422, kBadFrames);
  for (std::span<const float> frame : frames) {
    if (frame.empty() || frame.size() > static_cast<size_t>(kFrameSamples)) {
      throw LocalFailure(422, kBadFrames);
    }
  }
  float result = 0.0f;
  for (size_t j = 0; j < frames.size(); ++j)
    result = std::max(result, channels_[j].step(frames[j]));
  return result;
}

int64_t SileroVAD::readableSamples(int64_t frames, double sample_rate) {
  if (!(sample_rate > 0)) return 0;
  return std::llround(static_cast<double>(frames) / sample_rate * static_cast<double>(kSampleRate));
}

SileroVAD::Detection SileroVAD::speech(SpeechSampleSource& file, double seconds,
                                       double source_offset,
                                       const std::optional<std::filesystem::path>& model) {
  SileroVAD vad(file.channelCount(), model);
  Detection detection;
  detection.total = toSamples(seconds);
  const int64_t offset = toSamples(source_offset);
  if (offset < 0 || detection.total < offset) throw LocalFailure(422, kBadOffset);

  const int64_t length = std::min(file.length(), detection.total - offset);
  if (length < 1) return detection;

  const int channels = vad.channels();
  // Reads one block of every channel, in order, and checks its length.
  auto read = [&file, channels](int64_t m, int64_t u, std::vector<std::vector<float>>& blocks) {
    const int64_t block_length = u - m;
    for (int i = 0; i < channels; ++i) {
      std::vector<float>& block = blocks[static_cast<size_t>(i)];
      file.read(i, m, u, block);
      const int64_t count = static_cast<int64_t>(block.size());
      if (count - block_length > kTimelineTolerance || block_length - count > kTimelineTolerance) {
        throw LocalFailure(422, kBadTimeline);
      }
      block.resize(static_cast<size_t>(block_length), 0.0f);
    }
  };
  // The next block is read while this one is detected, and every channel after the first is
  // detected on a thread of its own: each channel keeps its own state, so the probabilities
  // are those of running them one after the other. The futures are declared after what they
  // use, so that an early exit waits for them first.
  std::vector<std::vector<float>> blocks(static_cast<size_t>(channels));
  std::vector<std::vector<float>> next(static_cast<size_t>(channels));
  std::vector<std::vector<float>> probabilities(static_cast<size_t>(channels));
  std::future<void> reading;
  std::vector<std::future<void>> detecting(static_cast<size_t>(channels));
  bool in_speech = false;
  int64_t speech_start = 0;
  read(0, std::min(kBlockSamples, length), blocks);
  for (int64_t m = 0; m < length; m += kBlockSamples) {
    const int64_t u = std::min(m + kBlockSamples, length);
    if (u < length) {
      reading = std::async(std::launch::async, read, u, std::min(u + kBlockSamples, length),
                           std::ref(next));
    }
    for (int i = 1; i < channels; ++i) {
      detecting[static_cast<size_t>(i)] =
          std::async(std::launch::async, [&vad, &blocks, &probabilities, i] {
            vad.channels_[static_cast<size_t>(i)].steps(blocks[static_cast<size_t>(i)],
                                                        probabilities[static_cast<size_t>(i)]);
          });
    }
    vad.channels_[0].steps(blocks[0], probabilities[0]);
    for (int i = 1; i < channels; ++i) detecting[static_cast<size_t>(i)].get();
    if (reading.valid()) reading.get();

    for (size_t k = 0; k < probabilities[0].size(); ++k) {
      float p = probabilities[0][k];
      for (int i = 1; i < channels; ++i) p = std::max(p, probabilities[static_cast<size_t>(i)][k]);
      const int64_t t = offset + m + static_cast<int64_t>(k) * kFrameSamples;
      if (!in_speech && p >= kSpeechStartThreshold) {
        in_speech = true;
        speech_start = t;
      } else if (in_speech && p < kSpeechEndThreshold) {
        in_speech = false;
        detection.spans.push_back({speech_start, t});
      }
    }
    std::swap(blocks, next);
  }
  if (in_speech) detection.spans.push_back({speech_start, offset + length});
  return detection;
}

}  // namespace vocanta
