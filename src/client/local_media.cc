/*
 * Examines a media file through libavformat and turns its audio into FLAC by running the ffmpeg
 * program. The probe's result carries the demuxer name into the conversion, so the probe has to
 * come first. The probe answers a failure with an empty optional; the conversion throws
 * ClientFailure, and once it has created the output file it tries to remove it before throwing.
 */
#include "client/local_media.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "client/session.h"
#include "platform/os/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

extern char** environ;

namespace vocanta::client {
namespace fs = std::filesystem;

namespace {

// Containers of audio and video recordings. Playlists, concatenation lists and image
// sequences stay closed: they would open other files or addresses.
constexpr const char* kMediaDemuxers =
    "wav,w64,mp3,flac,mov,ogg,matroska,aac,asf,amr,amrnb,amrwb,aiff,caf,au,ape,wv,mpeg,mpegts,"
    "avi,flv,tta,tak,dsf,mpc,mpc8,ac3,eac3,dts,truehd,mlp,spdif,xwma";

// Lets a unique_ptr own an opened input. The call nulls only this by-value copy of the pointer.
struct CloseInput {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

}  // namespace

std::optional<LocalMedia> probeLocalMedia(const fs::path& path) {
  // The log level holds for the whole process, not just for this context.
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::nullopt;
  // The context frees these strings itself, so they must come from FFmpeg's allocator; a literal
  // here would be passed to its free.
  raw->format_whitelist = av_strdup(kMediaDemuxers);
  raw->protocol_whitelist = av_strdup("file");
  // Limits what stream analysis reads: 4 << 20 is 4,194,304 bytes, and the duration is in
  // microseconds, so 5 seconds.
  raw->probesize = 4 << 20;
  raw->max_analyze_duration = 5'000'000;
  // On failure avformat_open_input frees the context itself.
  // "file:" first: a name such as "ftp:talk.ogg" is a file here, not an address.
  const std::string url = "file:" + fs::absolute(path).string();
  if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  // Ownership starts only after a successful open; taken earlier, a failed open would lead to a
  // second free.
  std::unique_ptr<AVFormatContext, CloseInput> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  const int audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audio < 0) return std::nullopt;
  const AVStream* stream = input->streams[audio];
  LocalMedia media;
  media.format = input->iformat->name;
  media.codec = avcodec_get_name(stream->codecpar->codec_id);
  // The container's length is in microseconds: 90,500,000 gives 90.5 seconds. Otherwise the
  // stream's own ticks are used: 480,000 at a time base of 1/48000 give 10 seconds. With neither,
  // the length stays -1.
  if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
    media.seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  } else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    media.seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  }
  return media;
}

void convertToFlac(const fs::path& input, const LocalMedia& media, const fs::path& output) {
  // The demuxer the probe found, forced, so that ffmpeg reads the file as it was checked.
  std::string format = media.format.substr(0, media.format.find(','));
  // The format is cut at the first comma, so "matroska,webm" becomes "matroska". Dropping the
  // metadata and asking for bitexact output keep varying tags out of the bytes. -y is needed
  // because the output file already exists when ffmpeg starts.
  std::vector<std::string> arguments = {"ffmpeg",
                                        "-nostdin",
                                        "-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-protocol_whitelist",
                                        "file",
                                        "-f",
                                        format,
                                        "-i",
                                        "file:" + fs::absolute(input).string(),
                                        "-map",
                                        "0:a:0",
                                        "-vn",
                                        "-map_metadata",
                                        "-1",
                                        "-fflags",
                                        "+bitexact",
                                        "-flags:a",
                                        "+bitexact",
                                        "-c:a",
                                        "flac",
                                        "-f",
                                        "flac",
                                        "-y",
                                        "file:" + fs::absolute(output).string()};
  // The copy is made 0600 before ffmpeg writes it (it truncates it and keeps the mode): it holds
  // the user's recording, in a temporary folder other accounts can list.
  {
    // O_EXCL makes this fail when the name is already taken, so an existing file is neither
    // overwritten nor removed. The descriptor closes at the end of the block, before ffmpeg opens
    // the file.
    os::UniqueFd made(
        ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (made.get() < 0) {
      throw ClientFailure(output.string() + ": " + std::strerror(errno));
    }
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of `arguments`, which must stay unchanged until the spawn
  // has returned.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message below uses `started` and not
  // errno.
  const int started = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    // The error_code form does not throw on a failed removal, which would hide the ClientFailure.
    std::error_code ignored;
    fs::remove(output, ignored);
    throw ClientFailure(input.string() + ": the service does not take " + media.codec +
                        " recordings, and ffmpeg, which converts them, could not be run (" +
                        std::strerror(started) + "); install it, or convert the file to FLAC.");
  }
  int status = 0;
  pid_t ended = -1;
  // A handled signal such as Ctrl-C can break the wait; giving up there would leave ffmpeg running
  // and unreaped.
  while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // The exit code means something only after a normal exit, so WIFEXITED is asked first; an ffmpeg
  // ended by a signal counts as failed.
  if (ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::error_code ignored;
    fs::remove(output, ignored);
    throw ClientFailure(input.string() + ": ffmpeg could not convert it to FLAC.");
  }
}

}  // namespace vocanta::client
