// The client's own files on their own: records and tokens read back, and damaged ones ignored.
#include "client/client_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace vocanta::client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both folders are redirected through the environment into directories of the test, so the
// functions called here do not reach the records and tokens of the user running it. The variables
// belong to the whole process, hence their removal after each test.
class ClientFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // The one record file in the state folder.
  fs::path recordFile() const {
    // Directory order is unspecified, so the answer is definite only while a single record exists;
    // the test that uses this saves under one key.
    for (const auto& entry : fs::directory_iterator(state / "vocanta" / "inputs")) {
      if (entry.path().extension() == ".json") return entry.path();
    }
    return {};
  }
  testing::TempDir state;
  testing::TempDir config;
};

TEST_F(ClientFilesTest, RecordsThatDoNotDecodeAreIgnored) {
  const std::string key = linkInputKey(17863, "https://example.org/a.mp3", std::nullopt);
  const std::string id = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
  saveRecord(key, {id, "wav", 4194304, "turbo", "en"});
  auto loaded = loadRecord(key);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->noteId, id);
  EXPECT_EQ(loaded->extension, "wav");
  EXPECT_EQ(loaded->acknowledged, 4194304);
  EXPECT_EQ(loaded->model, "turbo");
  EXPECT_EQ(loaded->language, "en");

  const json good = json::parse(std::ifstream(recordFile()));
  // Changes one field of a record known to load, so a refusal can only come from that field.
  auto with = [&](const char* name, json value) {
    json record = good;
    record[name] = std::move(value);
    return record.dump();
  };
  // The record with another input's key is well formed throughout and fails only because its key
  // is not the one asked for.
  const std::pair<const char*, std::string> damaged[] = {
      {"not JSON", "{\"key\":"},
      {"not an object", "[1,2]"},
      {"key of another input", with("key", "link\n17863\nhttps://example.org/b.mp3")},
      {"key not text", with("key", 7)},
      {"note not text", with("note", json::array())},
      {"note not an id", with("note", "../../v1/status")},
      {"extension not text", with("extension", 3)},
      {"extension with a slash", with("extension", "w/v")},
      {"acknowledged as text", with("acknowledged", "12")},
      {"acknowledged negative", with("acknowledged", -1)},
      {"acknowledged fractional", with("acknowledged", 1.5)},
      {"model not text", with("model", false)},
  };
  // The file is overwritten under its own name, so loadRecord still finds it by the hash of the
  // key and has to judge the content.
  for (const auto& [what, text] : damaged) {
    SCOPED_TRACE(what);
    std::ofstream(recordFile(), std::ios::trunc) << text;
    EXPECT_NO_THROW(EXPECT_FALSE(loadRecord(key)));
  }
}

TEST_F(ClientFilesTest, ATokenThatCannotBeAHeaderValueIsNotUsed) {
  storeToken(17863, "abc.DEF-123");
  EXPECT_EQ(storedToken(17863), "abc.DEF-123");
  EXPECT_EQ(storedToken(17864), std::nullopt);
  // These go straight into the file because reading is what is tested. A line break in a token
  // could end the header line and begin another.
  for (const char* bad : {"abc\r\nX-Injected: 1", "", "with space", "caf\xC3\xA9"}) {
    SCOPED_TRACE(bad);
    std::ofstream(config / "vocanta" / "tokens.json", std::ios::trunc)
        << json{{"17863", bad}}.dump();
    EXPECT_EQ(storedToken(17863), std::nullopt);
  }
}

}  // namespace
}  // namespace vocanta::client
