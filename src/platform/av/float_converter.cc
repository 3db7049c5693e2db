#include "platform/av/float_converter.h"

#include "platform/av/audio_decoder.h"
#include "platform/av/av_error.h"

namespace vocanta::av {

FloatConverter::FloatConverter(int outputRate, Channels channels)
    : outputRate_(outputRate), channels_(channels) {}

void FloatConverter::setUp(const AVFrame& frame) {
  inputRate_ = frame.sample_rate;
  inputChannels_ = frame.ch_layout.nb_channels;
  inputFormat_ = frame.format;
  if (inputRate_ <= 0 || inputChannels_ <= 0) throw MediaError(0, "audio frame without format");
  outputChannels_ = channels_ == Channels::kSum ? 1 : inputChannels_;

  // Channel identities do not matter here: the converter never mixes unless asked to sum,
  // and then every channel counts once.
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, inputChannels_);
  av_channel_layout_default(&outLayout, outputChannels_);
  SwrContext* raw = nullptr;
  int status =
      swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, outputRate_, &inLayout,
                          static_cast<AVSampleFormat>(inputFormat_), inputRate_, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  checkAv(status, "set up audio conversion");
  resampler_.reset(raw);
  if (channels_ == Channels::kSum && inputChannels_ > 1) {
    std::vector<double> ones(inputChannels_, 1.0);
    checkAv(swr_set_matrix(resampler_.get(), ones.data(), inputChannels_), "set channel sum");
  }
  checkAv(swr_init(resampler_.get()), "set up audio conversion");
  planes_.assign(inputChannels_, nullptr);
  outputs_.assign(outputChannels_, nullptr);
}

void FloatConverter::convert(const AVFrame& frame, int offset,
                             std::vector<std::vector<float>>& out) {
  if (!resampler_) {
    setUp(frame);
  } else if (frame.sample_rate != inputRate_ || frame.ch_layout.nb_channels != inputChannels_ ||
             frame.format != inputFormat_) {
    throw MediaError(0, "audio format changes within the stream");
  }
  int count = frame.nb_samples - offset;
  if (count <= 0) return;
  framePlanesAt(frame, offset, planes_.data());
  run(planes_.data(), count, out);
}

void FloatConverter::flush(std::vector<std::vector<float>>& out) {
  if (resampler_) run(nullptr, 0, out);
}

void FloatConverter::run(const uint8_t** input, int count, std::vector<std::vector<float>>& out) {
  if (out.size() != static_cast<size_t>(outputChannels_)) out.resize(outputChannels_);
  int room = swr_get_out_samples(resampler_.get(), count);
  if (room <= 0) return;
  size_t base = out[0].size();
  for (int c = 0; c < outputChannels_; ++c) {
    out[c].resize(base + room);
    outputs_[c] = reinterpret_cast<uint8_t*>(out[c].data() + base);
  }
  int produced = swr_convert(resampler_.get(), outputs_.data(), room, input, count);
  for (int c = 0; c < outputChannels_; ++c) out[c].resize(base + std::max(produced, 0));
  checkAv(produced, "convert audio");
}

}  // namespace vocanta::av
