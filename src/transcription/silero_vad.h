#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/silero/silero_runner.h"
#include "transcription/vad_segments.h"

namespace vocanta {

// Where SileroVAD::speech reads the audio of one part: a readable audio file as the media
// layer opens it, seen at 16 kHz.
class SpeechSampleSource {
 public:
  virtual ~SpeechSampleSource() = default;

  // Channels of the file (each is detected separately).
  virtual int channelCount() const = 0;

  // Length of the file in 16 kHz samples (SileroVAD::readableSamples of its frame count and
  // sample rate).
  virtual int64_t length() const = 0;

  // Replaces `out` with the samples of `channel` from time start / 16000 s to end / 16000 s,
  // resampled to 16 kHz. The count may be off by a few samples; the caller checks it against
  // the tolerance. Calls come in order: block after block, each block channel after channel.
  // Failures are thrown as they are.
  virtual void read(int channel, int64_t start, int64_t end, std::vector<float>& out) = 0;
};

// Relative path inside the model folder → expected SHA-256, 64 lower-case hex digits.
using ModelDigests = std::map<std::string, std::string>;

// Silero voice-activity detection over one part: one instance per part and detection run,
// used by one task only. Every channel keeps its own recurrent state and 64-sample context.
class SileroVAD {
 public:
  static constexpr int64_t kSampleRate = 16'000;
  static constexpr int64_t kBlockSamples = 524'288;  // read per channel at a time (≈ 32.8 s)
  static constexpr int kFrameSamples = silero::SileroRunner::kFrameSamples;
  static constexpr int kContextSamples = silero::SileroRunner::kContextSamples;
  static constexpr float kSpeechStartThreshold = 0.5f;
  static constexpr float kSpeechEndThreshold = 0.35f;
  static constexpr int64_t kTimelineTolerance = 2'400;  // 0.15 s
  static constexpr const char* kModelVariable = "QUENLO_SILERO_COREML_MODEL";
  static constexpr const char* kModelFile = "silero_vad.onnx";

  // The one model build accepted: Silero VAD v6.2, ONNX.
  static const ModelDigests& modelDigests();

  // The model folder used when none is given: the path in QUENLO_SILERO_COREML_MODEL if that
  // is set (taken as it is), else "SileroVAD" in `resources`, the running application folder's
  // resources; nothing for a program outside an application folder.
  static std::optional<std::filesystem::path> defaultModelLocation(
      const std::optional<std::filesystem::path>& resources = std::nullopt);

  // Checks the channel count, the digest of every model file and the model's format, then
  // loads it. Throws LocalFailure(422) with the message of each check; a model that cannot be
  // parsed at all throws std::runtime_error.
  explicit SileroVAD(int channels,
                     const std::optional<std::filesystem::path>& model = std::nullopt);
  // The same with another digest table, for models built by tests.
  SileroVAD(int channels, const std::optional<std::filesystem::path>& model,
            const ModelDigests& digests);

  int channels() const { return static_cast<int>(channels_.size()); }

  // One frame per channel, 1 to 512 samples each (short frames are padded with zeros).
  // Returns the highest speech probability over the channels and advances every channel's
  // state and context. Throws LocalFailure(422, "VAD 音频帧不合法") for a wrong frame count or
  // size. Allocates nothing.
  float probability(std::span<const std::span<const float>> frames);

  // Length in 16 kHz samples of an audio file with `frames` frames at `sample_rate`.
  static int64_t readableSamples(int64_t frames, double sample_rate);

  struct Detection {
    std::vector<SpeechSpan> spans;  // on the part timeline
    int64_t total = 0;              // the part's length in samples
  };

  // Detects the speech of one part. `seconds` is the part's duration, `source_offset` where
  // its audio starts on the part timeline, both in seconds. Reads the file block by block.
  static Detection speech(SpeechSampleSource& file, double seconds, double source_offset,
                          const std::optional<std::filesystem::path>& model = std::nullopt);

 private:
  // One channel's runner (its own copy, so that channels can run on threads of their own),
  // recurrent state and context.
  struct Channel {
    silero::SileroRunner runner;
    std::array<float, silero::SileroRunner::kInputSamples> input{};
    std::array<float, silero::SileroRunner::kStateSize> state{};
    std::array<float, kContextSamples> context{};

    // Runs one frame of 1 to 512 samples and returns its speech probability.
    float step(std::span<const float> frame);
    // Replaces `out` with the probabilities of the frames of `block`, in order.
    void steps(std::span<const float> block, std::vector<float>& out);
  };

  std::vector<Channel> channels_;
};

}  // namespace vocanta
