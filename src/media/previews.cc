#include "media/previews.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/local_failure.h"
#include "platform/av/asset.h"
#include "platform/av/audio_file.h"
#include "platform/av/jpeg.h"
#include "platform/av/video_frame.h"
#include "platform/crypto/sha256.h"

namespace vocanta {

namespace {

// Peaks are single-precision samples: written in their shortest single-precision form.
using PeakJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                      std::uint64_t, float>;

const char kUnreadableWaveform[] = "暂时无法读取音频波形。";
const char kIncompleteWaveform[] = "音频波形读取未完成。";
const char kNoPicture[] = "此媒体没有可用的视频画面。";
const char kNoCover[] = "无法生成本机视频封面。";

constexpr double kCoverAtShare = 0.1;
constexpr double kCoverAtMostSeconds = 1.0;
constexpr double kCoverTimeScale = 600;
constexpr int kCoverQuality = 82;

struct Bucket {
  float min = 0;
  float max = 0;
};

}  // namespace

int64_t durationMilliseconds(int64_t frames, int rate) {
  __int128 twice = static_cast<__int128>(frames) * 1000 * 2 + rate;
  return static_cast<int64_t>(twice / (2 * static_cast<__int128>(rate)));
}

std::string MediaPreviews::waveform(const std::filesystem::path& audio, std::stop_token stop) {
  av::AudioFrameReader reader(audio);
  const int64_t length = reader.info().frames;
  const int rate = reader.info().sampleRate;
  const int channels = reader.info().channels;
  if (length < 1 || rate <= 0 || static_cast<double>(length) / rate > kMaxSeconds ||
      channels > kMaxChannels) {
    throw LocalFailure(422, kUnreadableWaveform);
  }
  std::vector<std::vector<float>> buffer;
  try {
    buffer.assign(channels, std::vector<float>(kBlockFrames));
  } catch (const std::bad_alloc&) {
    throw LocalFailure(422, kUnreadableWaveform);
  }
  std::vector<float*> planes;
  for (auto& plane : buffer) planes.push_back(plane.data());

  const int64_t buckets =
      std::min(std::max(length, kFramesPerBucketMin) / kFramesPerBucketMin, kMaxBuckets);
  const int64_t perBucket = (length + buckets - 1) / buckets;
  std::vector<Bucket> peaks(buckets);

  for (int64_t start = 0; start < length;) {
    if (stop.stop_requested()) throw PreviewCancelled();
    int64_t count = reader.read(planes.data(), std::min(kBlockFrames, length - start));
    if (count <= 0) throw LocalFailure(422, kIncompleteWaveform);
    for (int64_t at = 0; at < count;) {
      int64_t bucket = std::min((start + at) / perBucket, buckets - 1);
      int64_t end = std::min((bucket + 1) * perBucket - start, count);
      if (end <= at) end = count;  // the last bucket takes the remainder
      float low = 0, high = 0;
      bool first = true;
      for (int c = 0; c < channels; ++c) {
        auto [lo, hi] = std::minmax_element(buffer[c].begin() + at, buffer[c].begin() + end);
        low = first ? *lo : std::min(low, *lo);
        high = first ? *hi : std::max(high, *hi);
        first = false;
      }
      Bucket& b = peaks[bucket];
      b.min = std::max(std::min(b.min, low), -1.0f);
      b.max = std::min(std::max(b.max, high), 1.0f);
      at = end;
    }
    start += count;
  }

  PeakJson pairs = PeakJson::array();
  for (const Bucket& b : peaks) {
    // Never write a negative zero.
    pairs.push_back(PeakJson::array({b.min + 0.0f, b.max + 0.0f}));
  }
  PeakJson document = {{"duration_ms", durationMilliseconds(length, rate)},
                       {"peaks", std::move(pairs)}};
  return document.dump();
}

std::string MediaPreviews::cover(const std::filesystem::path& media) {
  av::AssetFacts facts = av::probeAsset(media);
  if (!(std::isfinite(facts.duration) && facts.duration > 0)) throw LocalFailure(422, kNoPicture);
  if (facts.videoTracks < 1) throw LocalFailure(422, kNoPicture);
  double at = std::min(facts.duration * kCoverAtShare, kCoverAtMostSeconds);
  at = std::round(at * kCoverTimeScale) / kCoverTimeScale;
  std::string jpeg;
  try {
    jpeg = av::videoFrameJpeg(media, at, av::VideoFrameSize{640, 360}, kCoverQuality);
  } catch (const av::JpegError&) {
    throw LocalFailure(422, kNoCover);
  }
  nlohmann::json document = {
      {"duration_ms", static_cast<int64_t>(std::llround(facts.duration * 1000))},
      {"thumbnail", "data:image/jpeg;base64," + crypto::base64(jpeg)}};
  return document.dump();
}

}  // namespace vocanta
