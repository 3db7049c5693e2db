#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>

#include "platform/whisper/backend.h"
#include "platform/whisper/testing/synthetic.h"
#include "platform/whisper/wav.h"
#include "testing/temp_dir.h"

namespace vocanta::whisper {
namespace {

struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun runTool(const std::string& arguments) {
  const char* bin = std::getenv("VOCANTA_TEST_BIN_DIR");
  const std::string tool = std::string(bin != nullptr ? bin : "bin") + "/whisper-bench";
  ToolRun run;
  FILE* pipe = popen((tool + " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class WhisperBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    synthetic::writeCheckpoint(dir_ / "model", synthetic::tinyConfig(), DType::kF16, 9);
    // A buzz that rises and falls like voiced syllables (steady sound, or a narrow tone, is
    // skipped as holding no speech).
    std::vector<float> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i) {
      const double t = i / 16000.0;
      const double saw = 2 * (150 * t - std::floor(150 * t)) - 1;  // harmonics up to 8 kHz
      tone[i] =
          static_cast<float>(0.4 * saw * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)));
    }
    std::ofstream(dir_ / "tone.wav", std::ios::binary) << makeWav(tone, 16000);
    std::ofstream(dir_ / "cd.wav", std::ios::binary) << makeWav(tone, 44100);
  }
  vocanta::testing::TempDir dir_;
};

TEST_F(WhisperBenchTest, PrintsTheJsonReport) {
  const ToolRun run = runTool("--json --threads 2 --language en --no-fallback " +
                              (dir_ / "model").string() + " " + (dir_ / "tone.wav").string());
  ASSERT_EQ(run.status, 0) << run.output;
  const auto json = nlohmann::json::parse(run.output);
  ASSERT_EQ(json["mel_head"].size(), 10u);
  EXPECT_TRUE(json["mel_sum"].is_number());
  EXPECT_EQ(json["language"], "en");
  ASSERT_EQ(json["windows"].size(), 1u);
  const auto& attempt = json["windows"][0]["attempts"][0];
  EXPECT_EQ(json["windows"][0]["attempts"].size(), 1u);  // --no-fallback
  EXPECT_EQ(attempt["temperature"], 0.0);
  EXPECT_FALSE(attempt["tokens"].empty());
  EXPECT_TRUE(attempt["avg_logprob"].is_number());
  EXPECT_TRUE(attempt["compression_ratio"].is_number());
  EXPECT_TRUE(json["segments"].is_array());
  for (const char* key : {"mel_ms", "encoder_ms", "decoder_ms_per_token", "total_ms"}) {
    EXPECT_TRUE(json["timings"][key].is_number()) << key;
  }
}

TEST_F(WhisperBenchTest, TextOutputAndClearErrors) {
  const ToolRun text = runTool("--threads 2 --no-timestamps --no-fallback " +
                               (dir_ / "model").string() + " " + (dir_ / "tone.wav").string());
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_THAT(text.output, ::testing::HasSubstr("ms/token"));

  const ToolRun rate = runTool((dir_ / "model").string() + " " + (dir_ / "cd.wav").string());
  EXPECT_EQ(rate.status, 1);
  EXPECT_THAT(rate.output, ::testing::HasSubstr("44100 Hz; 16 kHz is needed"));

  const ToolRun missing = runTool((dir_ / "nowhere").string() + " " + (dir_ / "tone.wav").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.output, ::testing::HasSubstr("model folder not found"));

  const ToolRun usage = runTool("--threads zero x y");
  EXPECT_EQ(usage.status, 2);
}

// Every instruction-set cap and precision runs the path it names: the report gives the level,
// the precision and the oneDNN kernel that did the products.
TEST_F(WhisperBenchTest, RunsThePathChosenForEachCapAndPrecision) {
  const CpuFeatures& cpu = cpuFeatures();
  const Isa best = cpu.amxBf16      ? Isa::kAmx
                   : cpu.avx512Bf16 ? Isa::kAvx512Bf16
                   : cpu.avx512     ? Isa::kAvx512
                                    : Isa::kAvx2;
  const struct Case {
    const char* isa;
    const char* precision;
  } cases[] = {{"avx2", "auto"},        {"avx512", "auto"},      {"avx512_bf16", "auto"},
               {"amx", "auto"},         {"avx512", "bf16"},      {"avx512_bf16", "f32"},
               {"avx512_bf16", "bf16"}, {"amx", "bf16"},         {"avx2", "int8"},
               {"avx512", "int8"},      {"avx512_bf16", "int8"}, {"amx", "int8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "--isa " << c.isa << " --precision " << c.precision);
    const Isa isa = std::min(best, parseIsa(c.isa));
    const bool bf16Able = isa >= Isa::kAvx512Bf16;
    const ToolRun run =
        runTool(std::string("--json --threads 2 --language en --no-fallback --isa ") + c.isa +
                " --precision " + c.precision + " " + (dir_ / "model").string() + " " +
                (dir_ / "tone.wav").string());
    if (std::string(c.precision) == "bf16" && !bf16Able) {
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_THAT(run.output, ::testing::HasSubstr("bf16 precision needs a CPU with AMX-BF16 or "
                                                   "AVX512-BF16"));
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.output;
    const auto json = nlohmann::json::parse(run.output);
    EXPECT_EQ(json["isa"], isaName(isa));
    // The engine's own vector loops follow the cap too.
    EXPECT_EQ(json["vector_isa"], isa >= Isa::kAvx512 ? "avx512" : "avx2");
    Precision expected = parsePrecision(c.precision);
    if (expected == Precision::kAuto) {
      expected = isa == Isa::kAmx || (isa == Isa::kAvx512Bf16 && cpu.amd) ? Precision::kBf16
                                                                          : Precision::kF32;
    }
    EXPECT_EQ(json["precision"], precisionName(expected));
    const std::string impl = json["matmul_impl"];
    // The decoder's few-row products: our 8-bit kernel for the level, else half floats.
    if (expected == Precision::kInt8) {
      const char* kernel = isa >= Isa::kAvx512Bf16 && cpu.avx512Vnni ? "avx512_vnni"
                           : isa >= Isa::kAvx512 && cpu.avxVnni      ? "avx_vnni"
                                                                     : "avx2";
      EXPECT_EQ(json["decoder_kernel"], std::string("int8 ") + kernel);
    } else {
      EXPECT_EQ(json["decoder_kernel"], isa >= Isa::kAvx512 ? "f16 avx512" : "f16 avx2");
    }
    if (expected == Precision::kInt8) {
      // oneDNN's integer kernels for the level (the VNNI ones where the cap allows them).
      if (isa == Isa::kAmx && cpu.amxInt8) {
        EXPECT_THAT(impl, ::testing::HasSubstr("avx512_core_amx"));
      } else if (isa >= Isa::kAvx512Bf16 && cpu.avx512Vnni) {
        EXPECT_THAT(impl, ::testing::HasSubstr("avx512_core_vnni"));
      } else if (isa < Isa::kAvx512) {
        EXPECT_THAT(impl, ::testing::Not(::testing::HasSubstr("avx512")));
      }
    } else if (expected == Precision::kBf16) {
      EXPECT_THAT(impl,
                  ::testing::HasSubstr(isa == Isa::kAmx ? "avx512_core_amx" : "avx512_core_bf16"));
    } else if (isa >= Isa::kAvx512) {
      EXPECT_THAT(impl, ::testing::HasSubstr("avx512_core"));
      EXPECT_THAT(impl, ::testing::Not(::testing::HasSubstr("bf16")));
    } else {
      EXPECT_THAT(impl, ::testing::Not(::testing::HasSubstr("avx512")));
    }
    EXPECT_THAT(impl, ::testing::Not(::testing::HasSubstr("ref")));
  }
  const ToolRun bad = runTool("--precision f8 x y");
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.output,
              ::testing::HasSubstr("unknown precision \"f8\" (use auto, f32, bf16 or int8)"));
}

}  // namespace
}  // namespace vocanta::whisper
