#include "platform/av/video_frame.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/av/av_error.h"
#include "platform/av/input.h"
#include "platform/av/jpeg.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
}

namespace vocanta::av {

int quarterTurnsOf(const int32_t* displayMatrix) {
  if (!displayMatrix) return 0;
  // av_display_rotation_get gives the counter-clockwise angle the matrix rotates by; showing
  // the picture upright takes the same angle clockwise.
  double angle = -av_display_rotation_get(displayMatrix);
  if (!std::isfinite(angle)) return 0;
  long turns = std::lround(angle / 90.0) % 4;
  return static_cast<int>(turns < 0 ? turns + 4 : turns);
}

namespace {

const AVFrame* decodeFrameAt(AVFormatContext& input, int index, AVCodecContext& codec,
                             AVPacket& packet, AVFrame& frame, AVFrame& kept, int64_t target) {
  bool haveKept = false;
  bool draining = false;
  for (;;) {
    int status = avcodec_receive_frame(&codec, &frame);
    if (status >= 0) {
      int64_t pts = frame.best_effort_timestamp;
      av_frame_unref(&kept);
      av_frame_move_ref(&kept, &frame);
      haveKept = true;
      if (pts == AV_NOPTS_VALUE || pts >= target) return &kept;
      continue;
    }
    if (status == AVERROR_EOF) break;
    if (status != AVERROR(EAGAIN) && status != AVERROR_INVALIDDATA) checkAv(status, "decode video");
    if (draining) break;
    av_packet_unref(&packet);
    int read = av_read_frame(&input, &packet);
    if (read == AVERROR_EOF || read == AVERROR_INVALIDDATA) {
      draining = true;
      avcodec_send_packet(&codec, nullptr);
      continue;
    }
    checkAv(read, "read media packet");
    if (packet.stream_index != index) continue;
    int sent = avcodec_send_packet(&codec, &packet);
    if (sent < 0 && sent != AVERROR_INVALIDDATA) checkAv(sent, "decode video packet");
  }
  return haveKept ? &kept : nullptr;
}

// Turns a packed RGB image by quarter turns clockwise.
std::vector<uint8_t> rotateRgb(const std::vector<uint8_t>& rgb, int width, int height, int turns,
                               int* outWidth, int* outHeight) {
  bool swap = turns % 2 == 1;
  int w = swap ? height : width;
  int h = swap ? width : height;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int nx = x, ny = y;
      if (turns == 1) {
        nx = height - 1 - y;
        ny = x;
      } else if (turns == 2) {
        nx = width - 1 - x;
        ny = height - 1 - y;
      } else if (turns == 3) {
        nx = y;
        ny = width - 1 - x;
      }
      const uint8_t* from = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      std::copy_n(from, 3, &out[(static_cast<size_t>(ny) * w + nx) * 3]);
    }
  }
  *outWidth = w;
  *outHeight = h;
  return out;
}

}  // namespace

std::string videoFrameJpeg(const std::filesystem::path& path, double seconds, VideoFrameSize limit,
                           int quality) {
  InputContextPtr input = openInput(path);
  int index = firstVideoStream(*input);
  if (index < 0) throw MediaError(0, "media has no video track");
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != index) input->streams[i]->discard = AVDISCARD_ALL;
  }
  AVStream& stream = *input->streams[index];
  CodecContextPtr codec = openDecoder(*input, index);

  int64_t target = static_cast<int64_t>(std::floor(seconds / av_q2d(stream.time_base)));
  if (stream.start_time != AV_NOPTS_VALUE) target += stream.start_time;
  if (seconds > 0) {
    // Seeking lands on a key frame at or before the target; decoding goes on from there.
    if (av_seek_frame(input.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(codec.get());
    }
  }
  PacketPtr packet = allocPacket();
  FramePtr frame = allocFrame();
  FramePtr kept = allocFrame();
  const AVFrame* picture = decodeFrameAt(*input, index, *codec, *packet, *frame, *kept, target);
  if (!picture || picture->width <= 0 || picture->height <= 0) {
    throw MediaError(AVERROR_INVALIDDATA, "no video frame decodes");
  }

  size_t matrixSize = 0;
  const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
  int turns = matrix && matrixSize >= 9 * sizeof(int32_t)
                  ? quarterTurnsOf(reinterpret_cast<const int32_t*>(matrix))
                  : 0;

  // Display size before the turn: pixel aspect applied to the width.
  double width = picture->width;
  double height = picture->height;
  AVRational aspect =
      av_guess_sample_aspect_ratio(input.get(), &stream, const_cast<AVFrame*>(picture));
  if (aspect.num > 0 && aspect.den > 0) width *= av_q2d(aspect);
  double shownWidth = turns % 2 ? height : width;
  double shownHeight = turns % 2 ? width : height;
  double scale = std::min({1.0, limit.width / shownWidth, limit.height / shownHeight});
  int scaledWidth = std::max(1, static_cast<int>(std::lround(width * scale)));
  int scaledHeight = std::max(1, static_cast<int>(std::lround(height * scale)));

  ScalerPtr scaler(sws_getContext(
      picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), scaledWidth,
      scaledHeight, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) throw MediaError(AVERROR(EINVAL), "cannot scale this video format");
  // swscale's vector code may write a little past a row's end: give every row room.
  int pitch = FFALIGN(scaledWidth * 3, 64);
  std::vector<uint8_t> padded(static_cast<size_t>(pitch) * (scaledHeight + 1));
  uint8_t* planes[4] = {padded.data(), nullptr, nullptr, nullptr};
  int pitches[4] = {pitch, 0, 0, 0};
  checkAv(sws_scale(scaler.get(), picture->data, picture->linesize, 0, picture->height, planes,
                    pitches),
          "scale video frame");
  std::vector<uint8_t> rgb(static_cast<size_t>(scaledWidth) * scaledHeight * 3);
  for (int y = 0; y < scaledHeight; ++y) {
    std::copy_n(&padded[static_cast<size_t>(y) * pitch], scaledWidth * 3,
                &rgb[static_cast<size_t>(y) * scaledWidth * 3]);
  }
  int outWidth = scaledWidth, outHeight = scaledHeight;
  if (turns != 0) rgb = rotateRgb(rgb, scaledWidth, scaledHeight, turns, &outWidth, &outHeight);
  return encodeJpeg(rgb.data(), outWidth, outHeight, outWidth * 3, quality);
}

}  // namespace vocanta::av
