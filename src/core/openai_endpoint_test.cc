// The OpenAI-compatible endpoint end to end: the service as a child process with a tiny
// generated checkpoint, spoken by the official OpenAI Python SDK and by curl, refused where it
// must refuse, and finishing a note whose client went away.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http/routes.h"
#include "platform/crypto/sha256.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/speech_unit.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ServiceProcess;
using testing::TempDir;

constexpr const char* kBoundary = "----vocanta-test-boundary";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FormPart {
  FormPart(std::string name, std::string value, std::optional<std::string> filename = {})
      : name(std::move(name)), value(std::move(value)), filename(std::move(filename)) {}
  std::string name;
  std::string value;
  std::optional<std::string> filename;
};

std::string formBody(const std::vector<FormPart>& parts, bool closed = true) {
  std::string body;
  for (const FormPart& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n\r\n" + part.value + "\r\n";
  }
  if (closed) body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

// A request of a local program: no origin, no local client header.
std::string apiRequest(uint16_t port, const std::string& method, const std::string& path,
                       const std::optional<std::string>& key, const std::string& body = "",
                       const std::map<std::string, std::string>& extra = {}) {
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) {
    head += std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n";
  }
  if (key) head += "Authorization: Bearer " + *key + "\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  return head + "\r\n" + body;
}

class OpenAIEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    const fs::path& m = media_->path();
    testing::speak(m / "voice.wav",
                   "The river runs along the old town and past the mill. In spring the water "
                   "rises and the meadows turn green.");
    const std::string mp3 = "ffmpeg -nostdin -loglevel error -y -i " + (m / "voice.wav").string() +
                            " -c:a libmp3lame -b:a 32k " + (m / "voice.mp3").string();
    ASSERT_EQ(std::system(mp3.c_str()), 0);
    const fs::path checkpoint = m / "checkpoint";
    // Its generation never ends a window early, so every window yields timestamped text.
    whisper::synthetic::writeEndlessCheckpoint(checkpoint);
    std::ofstream(m / "digests.json")
        << json{{"model.safetensors",
                 crypto::hexLower(crypto::sha256(readFile(checkpoint / "model.safetensors")))}}
               .dump();
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    service = std::make_unique<ServiceProcess>(ServiceProcess::Options{
        root.path(),
        0,
        {},
        {{"QUENLO_MODEL_FOLDER", (media_->path() / "checkpoint").string()},
         {"QUENLO_MODEL_DIGESTS", (media_->path() / "digests.json").string()}},
        true});
    port = service->port();
    token = service->pair();
    key = makeKey("test");
  }

  std::string makeKey(const std::string& name) {
    auto made =
        testing::pairedExchange(port, token, "POST", "/v1/api-keys", json{{"name", name}}.dump());
    EXPECT_EQ(made.status, 201) << made.body;
    return json::parse(made.body).value("key", "");
  }
  json notes() {
    return json::parse(testing::pairedExchange(port, token, "GET", "/v1/notes").body)["items"];
  }
  std::string voice() const { return readFile(media_->path() / "voice.wav"); }
  // What the data root holds besides its fixed files: note folders and spools.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path())) {
      std::string name = entry.path().filename().string();
      if (entry.is_directory() && name != "models") names.push_back(name);
      if (name.rfind("incoming-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  static TempDir* media_;
  TempDir root;
  std::unique_ptr<ServiceProcess> service;
  uint16_t port = 0;
  std::string token;
  std::string key;
};
TempDir* OpenAIEndpointTest::media_ = nullptr;

TEST_F(OpenAIEndpointTest, OfficialSdkAndCurlInEveryFormat) {
  // The tools' environment is made in the build folder that scripts/setup.sh was given (the
  // sanitizer's build folder has none of its own).
  if (!fs::exists(VOCANTA_VENV_PYTHON)) {
    GTEST_SKIP() << "no tools' Python environment at " VOCANTA_VENV_PYTHON
                    ": run scripts/setup.sh with this build folder";
  }
  const std::string command = std::string("VOCANTA_API_BASE=http://127.0.0.1:") +
                              std::to_string(port) + "/v1 VOCANTA_API_KEY=" + key +
                              " VOCANTA_SPEECH=" + (media_->path() / "voice.wav").string() +
                              " " VOCANTA_VENV_PYTHON " " VOCANTA_SDK_CHECK;
  testing::CommandResult result = testing::runCapturing(command);
  EXPECT_EQ(result.status, 0) << result.output;

  // Every request became a note of the library, titled after the file, transcribed.
  json items = notes();
  ASSERT_GE(items.size(), 10u);
  for (const json& item : items) {
    EXPECT_EQ(item.value("title", ""), "voice.wav");
    EXPECT_EQ(item.value("status", ""), "succeeded") << item.dump();
  }
}

TEST_F(OpenAIEndpointTest, RefusalsInOpenAIShapeLeaveNothingBehind) {
  const std::string revoked = makeKey("old");
  std::string revokedId;
  const json listed = json::parse(testing::pairedExchange(port, token, "GET", "/v1/api-keys").body);
  for (const json& item : listed["items"]) {
    if (item["name"] == "old") revokedId = item["id"];
  }
  ASSERT_EQ(testing::pairedExchange(port, token, "DELETE", "/v1/api-keys/" + revokedId).status,
            200);

  const std::string good =
      formBody({{"model", "whisper-1"}, {"file", voice(), std::string("voice.wav")}});
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::optional<std::string> code;
    std::optional<std::string> param;
  };
  const std::vector<Case> cases = {
      {"no key", apiRequest(port, "POST", "/v1/audio/transcriptions", std::nullopt, good), 401,
       "invalid_api_key", std::nullopt},
      {"a wrong key", apiRequest(port, "POST", "/v1/audio/transcriptions", "vl-0", good), 401,
       "invalid_api_key", std::nullopt},
      {"a revoked key", apiRequest(port, "POST", "/v1/audio/transcriptions", revoked, good), 401,
       "invalid_api_key", std::nullopt},
      {"the browser token as a key",
       apiRequest(port, "POST", "/v1/audio/transcriptions", token, good), 401, "invalid_api_key",
       std::nullopt},
      {"an allowed website's origin",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key, good,
                  {{"Origin", "http://localhost:14000"}}),
       403, "origin_not_allowed", std::nullopt},
      {"a preflight",
       apiRequest(port, "OPTIONS", "/v1/audio/transcriptions", std::nullopt, "",
                  {{"Origin", "http://localhost:14000"}}),
       403, "origin_not_allowed", std::nullopt},
      {"the models from a page",
       apiRequest(port, "GET", "/v1/models", key, "", {{"Origin", "http://localhost:14000"}}), 403,
       "origin_not_allowed", std::nullopt},
      {"an unknown model",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                  formBody({{"model", "whisper-9"}, {"file", voice(), std::string("a.wav")}})),
       404, "model_not_found", "model"},
      {"no model",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                  formBody({{"file", voice(), std::string("a.wav")}})),
       400, std::nullopt, "model"},
      {"word timestamps",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                  formBody({{"model", "whisper-1"},
                            {"timestamp_granularities[]", "word"},
                            {"file", voice(), std::string("a.wav")}})),
       400, "unsupported_granularity", "timestamp_granularities"},
      {"a language without a note language",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                  formBody({{"model", "whisper-1"},
                            {"language", "de"},
                            {"file", voice(), std::string("a.wav")}})),
       400, "unsupported_language", "language"},
      {"a body over the limit",
       "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + key +
           "\r\nContent-Length: " + std::to_string(http::kMaxApiUploadBody + 1) +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\n\r\n",
       413, std::nullopt, std::nullopt},
      // Refused while the body still arrives: its rest is read, then the answer sent.
      {"a second file",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                  formBody({{"model", "whisper-1"},
                            {"file", voice(), std::string("a.wav")},
                            {"file", voice(), std::string("b.wav")}})),
       400, "invalid_multipart", std::nullopt},
      {"a field over the limit before the file",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                  formBody({{"model", "whisper-1"},
                            {"prompt", std::string(20000, 'p')},
                            {"file", voice(), std::string("a.wav")}})),
       400, "invalid_multipart", std::nullopt},
      {"a truncated body",
       apiRequest(
           port, "POST", "/v1/audio/transcriptions", key,
           formBody({{"model", "whisper-1"}, {"file", voice(), std::string("a.wav")}}, false)),
       400, "invalid_multipart", std::nullopt},
      {"no multipart body", apiRequest(port, "POST", "/v1/audio/transcriptions", key, "", {}), 400,
       "invalid_multipart", std::nullopt},
      {"a file that is not media",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                  formBody({{"model", "whisper-1"},
                            {"file", std::string(50000, 'x'), std::string("noise.wav")}})),
       400, "invalid_file", "file"},
      {"no file",
       apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                  formBody({{"model", "whisper-1"}})),
       400, std::nullopt, "file"},
      {"an unknown path", apiRequest(port, "GET", "/v1/audio/speech", key), 404, "unknown_url",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HttpResponse response = testing::rawExchange(port, c.request);
    EXPECT_EQ(response.status, c.status) << response.body;
    json body = json::parse(response.body, nullptr, false);
    ASSERT_TRUE(body.contains("error")) << response.body;
    const json& error = body["error"];
    EXPECT_TRUE(error["message"].is_string() && !error["message"].get<std::string>().empty());
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_EQ(error["code"], c.code ? json(*c.code) : json(nullptr));
    EXPECT_EQ(error["param"], c.param ? json(*c.param) : json(nullptr));
    EXPECT_FALSE(response.header("access-control-allow-origin"));
  }
  // A client that goes away in the middle of its file.
  {
    const std::string request =
        apiRequest(port, "POST", "/v1/audio/transcriptions", key,
                   formBody({{"model", "whisper-1"}, {"file", voice(), std::string("a.wav")}}));
    testing::Client gone(port);
    gone.send(request.substr(0, request.size() / 2));
    EXPECT_TRUE(testing::waitUntil([&] { return !leftovers().empty(); }));
    gone.close();
  }
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(testing::waitUntil([&] { return leftovers().empty(); }))
      << ::testing::PrintToString(leftovers());

  // The browser's rules are as they were: its token still works on its own paths, a key does
  // not reach them.
  EXPECT_EQ(testing::pairedExchange(port, token, "GET", "/v1/notes").status, 200);
  testing::RequestOptions withKey = testing::pairedRequest(key, "GET", "/v1/notes");
  EXPECT_EQ(testing::rawExchange(port, testing::buildRequest(port, withKey)).status, 401);
}

TEST_F(OpenAIEndpointTest, ClientMakesListsAndRevokesKeys) {
  TempDir home;
  const std::string environment =
      "QUENLO_LOCAL_PORT=" + std::to_string(port) + " XDG_CONFIG_HOME=" + home.path().string() +
      " XDG_STATE_HOME=" + home.path().string() + " VOCANTA_LOCAL_ROOT=" + root.path().string() +
      " " + std::getenv("VOCANTA_TEST_BIN_DIR") + "/vocanta --no-start api-key ";
  testing::CommandResult made = testing::runCapturing(environment + "'my editor' 2>/dev/null");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string madeKey = made.output.substr(0, made.output.find('\n'));
  ASSERT_EQ(madeKey.rfind("vl-", 0), 0u) << made.output;
  EXPECT_EQ(testing::rawExchange(port, apiRequest(port, "GET", "/v1/models", madeKey)).status, 200);

  testing::CommandResult listed = testing::runCapturing(environment + "--list --json 2>/dev/null");
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::string id;
  for (const json& item : json::parse(listed.output)) {
    EXPECT_FALSE(item.contains("key"));
    if (item["name"] == "my editor") id = item["id"];
  }
  ASSERT_FALSE(id.empty()) << listed.output;
  EXPECT_EQ(readFile(root.path() / "api-keys.json").find(madeKey), std::string::npos);

  EXPECT_EQ(testing::runCapturing(environment + "--revoke " + id + " 2>/dev/null").status, 0);
  EXPECT_EQ(testing::rawExchange(port, apiRequest(port, "GET", "/v1/models", madeKey)).status, 401);
  // The key of the fixture is still good; a revoked id is not found twice; a bad id is a usage
  // error.
  EXPECT_EQ(testing::rawExchange(port, apiRequest(port, "GET", "/v1/models", key)).status, 200);
  EXPECT_EQ(testing::runCapturing(environment + "--revoke " + id + " 2>/dev/null").status, 1);
  EXPECT_EQ(testing::runCapturing(environment + "--revoke ../x 2>/dev/null").status, 2);
}

TEST_F(OpenAIEndpointTest, AnotherAccountsConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  const std::string request = apiRequest(port, "GET", "/v1/models", key);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    int status = -1;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      status = testing::rawExchange(port, request).status;
    }
    (void)!::write(pipe[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(pipe[1]);
  int status = 0;
  ASSERT_EQ(::read(pipe[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(status, 403);
  // The same request from this account is answered.
  EXPECT_EQ(testing::rawExchange(port, request).status, 200);
}

TEST_F(OpenAIEndpointTest, NoteOfAClientThatWentAwayFinishesAndTheNextWaitsBehindIt) {
  const std::string body =
      formBody({{"model", "whisper-1"}, {"file", voice(), std::string("gone.wav")}});
  {
    testing::Client gone(port);
    gone.send(apiRequest(port, "POST", "/v1/audio/transcriptions", key, body));
    ASSERT_TRUE(testing::waitUntil([&] {
      json items = notes();
      return !items.empty() && items[0].value("status", "") != "draft";
    }));
    gone.close();
  }
  // A second request while the first may still run: it waits behind it and is answered. Its
  // file, an MP3 sent with a name that is not of its kind (a Windows path escaped as curl escapes
  // it, a right-to-left override, a byte that is not UTF-8), is stored as what it is, titled after
  // the name's last part without the override.
  const std::string mp3 = readFile(media_->path() / "voice.mp3");
  testing::HttpResponse second = testing::rawExchange(
      port,
      apiRequest(
          port, "POST", "/v1/audio/transcriptions", key,
          formBody({{"model", "whisper-1"},
                    {"response_format", "text"},
                    {"file", mp3, std::string("C:\\\\Users\\\\me\\\\second\xe2\x80\xae\xff")}})),
      std::chrono::seconds(300));
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.header("content-type").value_or(""), "text/plain; charset=utf-8");
  bool stored = false;
  for (const json& item : notes()) {
    if (item["title"] == "second\uFFFD") {
      stored = fs::exists(root.path() / item["id"].get<std::string>() / "part-0.mp3");
    }
  }
  EXPECT_TRUE(stored) << notes().dump();
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        json items = notes();
        size_t ended = 0;
        for (const json& item : items) {
          if (item.value("status", "") == "succeeded" || item.value("status", "") == "failed") {
            ++ended;
          }
        }
        return ended == 2;
      },
      std::chrono::seconds(300)))
      << notes().dump();
  for (const json& item : notes()) EXPECT_EQ(item.value("status", ""), "succeeded") << item.dump();
}

}  // namespace
}  // namespace vocanta
