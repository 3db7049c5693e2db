#include "platform/av/input.h"

#include <cstring>

#include "platform/av/av_error.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace vocanta::av {

namespace {

// The libraries report damaged input on stderr by default; the service has no log there, and
// every failure that matters reaches the caller as an error value.
void quietLibraries() {
  static const bool once = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)once;
}

// The containers the service accepts: WAV, MP3, FLAC and the MP4 family (MP4, M4A, MOV). Every
// other demuxer stays closed: playlists and concatenation lists open further files or
// addresses, and some demuxers read a whole file into memory and inflate it there.
constexpr const char* kAcceptedFormats = "wav,mp3,flac,mov";
// How much of a file the format probe and the stream-fact reading look at, at most.
constexpr int64_t kProbeBytes = 4 << 20;
constexpr int64_t kAnalyzeMicroseconds = 5'000'000;

using OpenFunction = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// FFmpeg's own opener, the same for every context: read from a fresh one.
OpenFunction defaultOpener() {
  static const OpenFunction opener = [] {
    AVFormatContext* probe = avformat_alloc_context();
    if (!probe) throwAvError(AVERROR(ENOMEM), "allocate input");
    OpenFunction found = probe->io_open;
    avformat_free_context(probe);
    return found;
  }();
  return opener;
}

// A demuxer may open the file it was given and nothing else (no references to other files).
int openOnlyTheFile(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                    AVDictionary** options) {
  if (!context->url || std::strcmp(url, context->url) != 0 || (flags & AVIO_FLAG_WRITE)) {
    return AVERROR(EPERM);
  }
  return defaultOpener()(context, pb, url, flags, options);
}

}  // namespace

FramePtr allocFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throwAvError(AVERROR(ENOMEM), "allocate frame");
  return frame;
}

PacketPtr allocPacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throwAvError(AVERROR(ENOMEM), "allocate packet");
  return packet;
}

InputContextPtr openInput(const std::filesystem::path& path) {
  quietLibraries();
  defaultOpener();
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throwAvError(AVERROR(ENOMEM), "allocate input");
  raw->io_open = openOnlyTheFile;
  raw->format_whitelist = av_strdup(kAcceptedFormats);
  raw->protocol_whitelist = av_strdup("file");
  raw->probesize = kProbeBytes;
  raw->max_analyze_duration = kAnalyzeMicroseconds;
  if (!raw->format_whitelist || !raw->protocol_whitelist) {
    avformat_free_context(raw);
    throwAvError(AVERROR(ENOMEM), "allocate input");
  }
  // On failure the call frees the context itself.
  checkAv(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), "open " + path.string());
  InputContextPtr input(raw);
  checkAv(avformat_find_stream_info(input.get(), nullptr), "read stream facts of " + path.string());
  return input;
}

bool isVideoTrack(const AVStream& stream) {
  return stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC);
}

bool isAudioTrack(const AVStream& stream) {
  return stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

int firstAudioStream(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (isAudioTrack(*input.streams[i])) return static_cast<int>(i);
  }
  return -1;
}

int firstVideoStream(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (isVideoTrack(*input.streams[i])) return static_cast<int>(i);
  }
  return -1;
}

int countAudioStreams(const AVFormatContext& input) {
  int count = 0;
  for (unsigned i = 0; i < input.nb_streams; ++i) count += isAudioTrack(*input.streams[i]);
  return count;
}

int countVideoStreams(const AVFormatContext& input) {
  int count = 0;
  for (unsigned i = 0; i < input.nb_streams; ++i) count += isVideoTrack(*input.streams[i]);
  return count;
}

CodecContextPtr openDecoder(const AVFormatContext& input, int streamIndex) {
  const AVStream& stream = *input.streams[streamIndex];
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (!codec) throw MediaError(AVERROR_DECODER_NOT_FOUND, "no decoder for this media format");
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) throwAvError(AVERROR(ENOMEM), "allocate decoder");
  checkAv(avcodec_parameters_to_context(context.get(), stream.codecpar), "set up decoder");
  context->pkt_timebase = stream.time_base;
  // One thread: the service decodes on a shared worker pool, and frame threading would only
  // add latency and memory for the sequential reads made here.
  context->thread_count = 1;
  checkAv(avcodec_open2(context.get(), codec, nullptr), "open decoder");
  return context;
}

double streamSeconds(const AVStream& stream, int64_t timestamp) {
  return static_cast<double>(timestamp) * av_q2d(stream.time_base);
}

}  // namespace vocanta::av
