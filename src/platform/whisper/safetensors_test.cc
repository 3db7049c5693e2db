#include "platform/whisper/safetensors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/whisper/model.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/temp_dir.h"

namespace vocanta::whisper {
namespace {

using ::testing::HasSubstr;

class SafetensorsTest : public ::testing::Test {
 protected:
  std::filesystem::path writeRaw(const std::string& header, const std::string& data) {
    std::string bytes;
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    bytes += header + data;
    auto path = dir_ / "raw.safetensors";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  vocanta::testing::TempDir dir_;
};

TEST_F(SafetensorsTest, WritesAndReadsEveryDtype) {
  const std::vector<float> values = {1.0f, -2.5f, 0.125f, 3.0f, 0.0f, -0.5f};
  std::vector<NamedTensor> tensors = {{"a", DType::kF32, {2, 3}, values},
                                      {"b", DType::kF16, {3, 2}, values},
                                      {"c", DType::kBF16, {6}, values}};
  writeSafetensors(dir_ / "m.safetensors", tensors);
  const auto file = SafetensorsFile::open(dir_ / "m.safetensors");
  ASSERT_EQ(file.tensors().size(), 3u);
  for (const auto& t : tensors) {
    SCOPED_TRACE(t.name);
    const TensorView* view = file.find(t.name);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->dtype, t.dtype);
    EXPECT_EQ(view->shape, t.shape);
    std::vector<float> out(values.size());
    view->toFloat(out.data());
    EXPECT_EQ(out, values);
  }
  EXPECT_EQ(file.find("missing"), nullptr);
}

TEST_F(SafetensorsTest, RejectsMalformedFiles) {
  const std::string goodEntry = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  struct Case {
    const char* name;
    std::string header;
    std::string data;
    const char* message;
  } cases[] = {
      {"bad json", "{not json", "", "not valid JSON"},
      {"not an object", "[1,2]", "", "not a JSON object"},
      {"past the end", R"({"t":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})",
       std::string(8, '\0'), "outside the file"},
      {"size mismatch", R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})",
       std::string(8, '\0'), "does not match its shape"},
      {"unknown dtype", R"({"t":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})",
       std::string(8, '\0'), "unsupported dtype"},
      {"negative shape", R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,8]}})",
       std::string(8, '\0'), "bad shape"},
      {"missing offsets", R"({"t":{"dtype":"F32","shape":[2]}})", std::string(8, '\0'),
       "malformed entry"},
      {"reversed offsets", R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})",
       std::string(8, '\0'), "outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = writeRaw(c.header, c.data);
    try {
      SafetensorsFile::open(path);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr("raw.safetensors"));
    }
  }
  EXPECT_NO_THROW(SafetensorsFile::open(writeRaw(goodEntry, std::string(8, '\0'))));
}

TEST_F(SafetensorsTest, RejectsTruncatedAndOversizedHeaders) {
  const auto path = dir_ / "short.safetensors";
  std::ofstream(path, std::ios::binary) << "abc";
  EXPECT_THROW(SafetensorsFile::open(path), std::runtime_error);

  std::string huge(8, '\0');
  huge[6] = 1;  // 2^48 bytes of header
  std::ofstream(path, std::ios::binary | std::ios::trunc) << huge << "{}";
  EXPECT_THROW(SafetensorsFile::open(path), std::runtime_error);

  std::string longer(8, '\0');
  longer[0] = 100;  // header of 100 bytes, 2 present
  std::ofstream(path, std::ios::binary | std::ios::trunc) << longer << "{}";
  try {
    SafetensorsFile::open(path);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("truncated"));
  }
  EXPECT_THROW(SafetensorsFile::open(dir_ / "absent.safetensors"), std::runtime_error);
}

TEST_F(SafetensorsTest, BuildWeightsChecksNamesAndShapes) {
  const ModelConfig config = synthetic::tinyConfig();
  std::vector<NamedTensor> tensors;
  for (const auto& [name, shape] : checkpointLayout(config)) {
    size_t n = 1;
    for (auto d : shape) n *= d;
    tensors.push_back({name, DType::kF16, shape, std::vector<float>(n, 0.5f)});
  }
  writeSafetensors(dir_ / "ok.safetensors", tensors);
  {
    const auto file = SafetensorsFile::open(dir_ / "ok.safetensors");
    const Weights w = buildWeights(config, fileSource(file));
    EXPECT_EQ(w.encoder.size(), 2u);
    EXPECT_EQ(w.decoder[1].fc1.w.size(), 64u * 32u);
    EXPECT_TRUE(w.decoder[0].k.b.empty());  // k_proj has no bias
    EXPECT_EQ(w.conv1.w.size(), 32u * 80u * 3u);
  }
  auto wrongShape = tensors;
  for (auto& t : wrongShape) {
    if (t.name == "model.decoder.layers.1.fc1.weight") {
      t.shape = {32, 64};
    }
  }
  writeSafetensors(dir_ / "shape.safetensors", wrongShape);
  {
    const auto file = SafetensorsFile::open(dir_ / "shape.safetensors");
    try {
      buildWeights(config, fileSource(file));
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("model.decoder.layers.1.fc1.weight has shape [32, 64], "
                                      "expected [64, 32]"));
    }
  }
  auto missing = tensors;
  std::erase_if(missing, [](const NamedTensor& t) {
    return t.name == "model.encoder.layers.0.self_attn.v_proj.bias";
  });
  writeSafetensors(dir_ / "missing.safetensors", missing);
  {
    const auto file = SafetensorsFile::open(dir_ / "missing.safetensors");
    try {
      buildWeights(config, fileSource(file));
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr("missing tensor model.encoder.layers.0.self_attn.v_proj.bias"));
    }
  }
}

}  // namespace
}  // namespace vocanta::whisper
