#include "platform/whisper/wav.h"

#include <gtest/gtest.h>

namespace vocanta::whisper {
namespace {

std::string le16(int v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// A 16 kHz WAV file with a format chunk of `format` and `bits` (WAVE_FORMAT_EXTENSIBLE carrying
// PCM for 0xFFFE), an odd-sized chunk before the data, and 16-bit `samples` interleaved.
std::string wav(int format, int channels, int bits, const std::vector<int16_t>& samples) {
  std::string fmt = le16(format) + le16(channels) + le32(16000) + le32(16000 * channels * 2) +
                    le16(channels * 2) + le16(bits);
  if (format == 0xFFFE) fmt += le16(22) + le16(bits) + le32(3) + le16(1) + std::string(14, '\0');
  std::string data;
  for (int16_t s : samples) data += le16(static_cast<uint16_t>(s));
  std::string body = "WAVE";
  body += "fmt " + le32(static_cast<uint32_t>(fmt.size())) + fmt;
  body += "LIST" + le32(3) + "abc" + std::string(1, '\0');
  body += "data" + le32(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

TEST(WavTest, RoundTripsPcm16AndRejectsGarbage) {
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f};
  const WavAudio audio = parseWav(makeWav(samples, 16000));
  EXPECT_EQ(audio.sampleRate, 16000);
  EXPECT_EQ(audio.channels, 1);
  ASSERT_EQ(audio.samples.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(audio.samples[i], samples[i], 1e-4);
  EXPECT_THROW(parseWav("RIFF1234WAVE"), std::runtime_error);
  EXPECT_THROW(parseWav("not a wav file at all"), std::runtime_error);
  // A truncated data chunk yields the whole frames present.
  std::string cut = makeWav(samples, 8000);
  cut.resize(cut.size() - 3);
  EXPECT_EQ(parseWav(cut).samples.size(), 3u);
}

TEST(WavTest, ReadsExtensiblePcmPastOddChunksAndAveragesTheChannels) {
  for (int format : {1, 0xFFFE}) {
    SCOPED_TRACE(format);
    const WavAudio audio = parseWav(wav(format, 2, 16, {0, -32768, 16384, 32767}));
    EXPECT_EQ(audio.sampleRate, 16000);
    EXPECT_EQ(audio.channels, 2);
    ASSERT_EQ(audio.samples.size(), 2u);
    EXPECT_FLOAT_EQ(audio.samples[0], -0.5f);
    EXPECT_FLOAT_EQ(audio.samples[1], static_cast<float>((0.5 + 32767.0 / 32768.0) / 2));
  }
}

TEST(WavTest, RefusesWhatItCannotRead) {
  EXPECT_THROW(parseWav("RIFF"), std::runtime_error);
  EXPECT_THROW(parseWav(wav(2, 1, 16, {0, 0})), std::runtime_error);  // ADPCM
  EXPECT_THROW(parseWav(wav(1, 1, 12, {0, 0})), std::runtime_error);  // 12-bit
  EXPECT_THROW(parseWav(wav(1, 0, 16, {0, 0})), std::runtime_error);  // no channels
  std::string noData = wav(1, 1, 16, {});
  noData.resize(noData.size() - 8);
  EXPECT_THROW(parseWav(noData), std::runtime_error);
}

}  // namespace
}  // namespace vocanta::whisper
