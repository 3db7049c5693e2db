#include "platform/av/sample_reader.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string_view>

#include "platform/av/audio_decoder.h"
#include "platform/av/av_error.h"
#include "platform/av/float_converter.h"
#include "platform/av/input.h"

namespace vocanta::av {

int64_t timelineSamples(int64_t frames, int rate) {
  if (rate <= 0) return 0;
  // Exact integer rounding, halves away from zero (frames are never negative here).
  __int128 scaled = static_cast<__int128>(frames) * kTimelineRate * 2 + rate;
  return static_cast<int64_t>(scaled / (2 * static_cast<__int128>(rate)));
}

int64_t secondsToSamples(double seconds) {
  return static_cast<int64_t>(std::llround(seconds * kTimelineRate));
}

namespace {

// Containers whose demuxers place every packet by an exact timestamp after a seek.
bool seeksExactly(const AVFormatContext& input, AVCodecID codec) {
  if (codec >= AV_CODEC_ID_FIRST_AUDIO && codec < AV_CODEC_ID_ADPCM_IMA_QT) return true;
  std::string_view name = input.iformat->name;
  for (std::string_view exact : {"mov,", "matroska", "flac", "ogg", "wav", "w64", "aiff", "caf"}) {
    if (name.starts_with(exact)) return true;
  }
  return false;
}

// Decoding restarts this far before the first sample it must produce, so that the resampler's
// filter and the codec's overlap are settled by then.
constexpr double kResamplerLeadSeconds = 0.05;
constexpr double kSeekLeadSeconds = 1.0;
// Forward jumps shorter than this are decoded through rather than sought.
constexpr int64_t kSeekAheadSamples = 30 * kTimelineRate;
// A stream that ends this close to its declared length is made up with silence.
constexpr int64_t kShortEndSamples = 2400;

}  // namespace

struct SampleReader::State {
  std::filesystem::path path;
  int rate = 0;
  int64_t inAlign = 1;   // native frames per alignment step
  int64_t outAlign = 1;  // 16 kHz samples per alignment step
  bool exactSeek = false;
  bool originKnown = false;
  int64_t originPts = 0;  // timestamp of the first frame of the file

  std::unique_ptr<AudioDecoder> decoder;
  bool decoderFresh = false;   // opened at the file's start, nothing decoded since
  bool positionKnown = false;  // whether nativePosition is counted or must come from pts
  int64_t nativePosition = 0;  // native frame position of the decoder's next frame
  std::unique_ptr<FloatConverter> converter;
  FloatConverter::Channels mode = FloatConverter::Channels::kKeep;
  int64_t inputStart = 0;  // native position where the converter's input begins
  bool fedConverter = false;
  bool ended = false;

  std::vector<std::vector<float>> window;  // converter output, one vector per channel
  size_t head = 0;                         // first live sample in window
  int64_t windowStart = 0;                 // timeline position of window[c][head]

  int64_t produced() const {
    return windowStart + (window.empty() ? 0 : static_cast<int64_t>(window[0].size() - head));
  }
};

SampleReader::SampleReader(const std::filesystem::path& path)
    : info_(openAudioFile(path)), state_(std::make_unique<State>()) {
  length_ = timelineSamples(info_.frames, info_.sampleRate);
  State& s = *state_;
  s.path = path;
  s.rate = info_.sampleRate;
  int64_t common = std::gcd<int64_t, int64_t>(s.rate, kTimelineRate);
  s.inAlign = s.rate / common;
  s.outAlign = kTimelineRate / common;
}

SampleReader::~SampleReader() = default;

namespace {

void openFromStart(SampleReader::State& s) {
  s.decoder = std::make_unique<AudioDecoder>(s.path);
  s.exactSeek = seeksExactly(s.decoder->input(), s.decoder->stream().codecpar->codec_id);
  s.decoderFresh = true;
  s.positionKnown = true;
  s.nativePosition = 0;
}

// Points the pipeline at `target` (a timeline position) for output in `mode`.
void reposition(SampleReader::State& s, int64_t target, FloatConverter::Channels mode) {
  // The native frame where conversion begins: before the target by the resampler lead, on a
  // frame whose time is a whole number of 16 kHz samples.
  int64_t native = target * s.inAlign / s.outAlign;
  native -= static_cast<int64_t>(kResamplerLeadSeconds * s.rate);
  native = std::max<int64_t>(0, native / s.inAlign * s.inAlign);

  bool canContinue = s.decoder && s.positionKnown && s.nativePosition <= native;
  if (canContinue && s.exactSeek && s.originKnown &&
      (native - s.nativePosition) > kSeekAheadSamples * s.inAlign / s.outAlign) {
    canContinue = false;
  }
  if (!canContinue) {
    if (s.decoder && s.exactSeek && s.originKnown && native > 0) {
      double seconds = static_cast<double>(native) / s.rate - kSeekLeadSeconds;
      s.decoder->seek(streamSeconds(s.decoder->stream(), s.originPts) + std::max(0.0, seconds));
      s.decoderFresh = false;
      s.positionKnown = false;
    } else {
      openFromStart(s);
    }
  }
  s.converter = std::make_unique<FloatConverter>(kTimelineRate, mode);
  s.mode = mode;
  s.inputStart = native;
  s.fedConverter = false;
  s.ended = false;
  s.window.clear();
  s.head = 0;
  s.windowStart = native / s.inAlign * s.outAlign;
}

void dropBefore(SampleReader::State& s, int64_t position) {
  // With nothing produced yet, windowStart is where the next output lands: keep it.
  if (s.window.empty()) return;
  int64_t live = static_cast<int64_t>(s.window[0].size() - s.head);
  int64_t drop = std::clamp<int64_t>(position - s.windowStart, 0, live);
  s.head += drop;
  s.windowStart += drop;
  if (s.head > 0 && s.head * 2 >= s.window[0].size()) {
    for (auto& plane : s.window) plane.erase(plane.begin(), plane.begin() + s.head);
    s.head = 0;
  }
}

void finish(SampleReader::State& s, int64_t length) {
  s.converter->flush(s.window);
  s.ended = true;
  int64_t produced = s.produced();
  if (produced < length && length - produced <= kShortEndSamples && !s.window.empty()) {
    for (auto& plane : s.window) plane.resize(plane.size() + (length - produced), 0.0f);
  }
}

// Decodes one more frame into the window. Returns false when the stream has ended.
bool pump(SampleReader::State& s, int64_t length) {
  const AVFrame* frame = s.decoder->next();
  if (!frame) {
    finish(s, length);
    return false;
  }
  if (s.decoderFresh) {
    s.decoderFresh = false;
    if (!s.originKnown) {
      s.originKnown = frame->best_effort_timestamp != AV_NOPTS_VALUE;
      s.originPts = s.originKnown ? frame->best_effort_timestamp : 0;
    }
  }
  if (!s.positionKnown) {
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE) {
      // Nowhere to place the frame: fall back to reading from the start.
      s.exactSeek = false;
      reposition(s, s.windowStart, s.mode);
      return true;
    }
    double seconds = streamSeconds(s.decoder->stream(), frame->best_effort_timestamp - s.originPts);
    s.nativePosition = std::llround(seconds * s.rate);
    s.positionKnown = true;
  }
  int64_t position = s.nativePosition;
  s.nativePosition += frame->nb_samples;
  if (s.nativePosition <= s.inputStart) return true;
  if (!s.fedConverter && position > s.inputStart) {
    // The seek landed after the wanted start: do not trust it, read from the start instead.
    s.exactSeek = false;
    reposition(s, s.windowStart, s.mode);
    return true;
  }
  s.converter->convert(*frame, static_cast<int>(std::max<int64_t>(0, s.inputStart - position)),
                       s.window);
  s.fedConverter = true;
  return true;
}

}  // namespace

std::vector<float> SampleReader::read(int channel, int64_t start, int64_t end) {
  if (channel != kAllChannels && (channel < 0 || channel >= info_.channels)) {
    throw std::out_of_range("audio channel " + std::to_string(channel) + " of " +
                            std::to_string(info_.channels));
  }
  end = std::min(end, length_);
  start = std::clamp<int64_t>(start, 0, std::max<int64_t>(end, 0));
  if (start >= end) return {};
  State& s = *state_;
  auto mode = channel == kAllChannels && info_.channels > 1 ? FloatConverter::Channels::kSum
                                                            : FloatConverter::Channels::kKeep;
  bool farAhead = s.exactSeek && start > s.produced() + kSeekAheadSamples;
  if (!s.converter || mode != s.mode || start < s.windowStart || farAhead) {
    reposition(s, start, mode);
  }
  dropBefore(s, start);
  while (s.produced() < end && !s.ended) {
    pump(s, length_);
    dropBefore(s, start);
  }
  int64_t available = std::min(end, s.produced()) - start;
  if (available <= 0) return {};
  int plane = mode == FloatConverter::Channels::kSum || channel == kAllChannels ? 0 : channel;
  const float* from = s.window[plane].data() + s.head;
  return std::vector<float>(from, from + available);
}

std::vector<float> SampleReader::readSeconds(int channel, double start, double end) {
  if (!std::isfinite(start) || !std::isfinite(end)) {
    throw std::invalid_argument("audio times must be finite");
  }
  return read(channel, secondsToSamples(start), secondsToSamples(end));
}

}  // namespace vocanta::av
