// The service executable run as a child process, spoken to over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/testing.h"

namespace vocanta {
namespace {

using testing::errorMessage;

namespace fs = std::filesystem;
using testing::buildRequest;
using testing::HttpResponse;
using testing::rawExchange;
using testing::RequestOptions;
using testing::ServiceProcess;
using testing::TempDir;

// Tests call start themselves instead of relying on a SetUp, so that they can first plant files in
// the root. The token stays empty until a test stores the result of pair(), and paired() reads it
// when called, so paired requests must be built after that.
class ServiceTest : public ::testing::Test {
 protected:
  HttpResponse request(const RequestOptions& options) {
    return rawExchange(service->port(), buildRequest(service->port(), options));
  }
  RequestOptions paired(std::string method, std::string path) {
    return testing::pairedRequest(token, std::move(method), std::move(path));
  }
  // The new process is constructed before the assignment destroys the old one. A test that
  // restarts on the same root must therefore reset service first, or the new process meets a
  // running instance and ends.
  void start(std::vector<std::string> arguments = {}) {
    service = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{root.path(), 0, std::move(arguments), {}, true});
  }
  // Declared before service and so destroyed after it: the folder object outlives the process that
  // works in it.
  TempDir root;
  std::unique_ptr<ServiceProcess> service;
  std::string token;
};

TEST_F(ServiceTest, StartsWithTheServiceLineAndAFreshStatus) {
  start();
  EXPECT_EQ(service->standardOutput(),
            "Vocanta local service: 127.0.0.1:" + std::to_string(service->port()) +
                "; models load only when local mode is enabled.\n");
  HttpResponse response = request(RequestOptions{});
  ASSERT_EQ(response.status, 200);
  auto status = nlohmann::json::parse(response.body);
  // Pins the number of keys, so a field added to the status fails here even though no line below
  // names it.
  EXPECT_EQ(status.size(), 21u);
  EXPECT_EQ(status["service"], "quenlo-local");
  EXPECT_EQ(status["model_selection_required"], true);
  EXPECT_EQ(status["model_id"], "turbo");
  EXPECT_EQ(status["model"], "openai_whisper-large-v3-v20240930_turbo_632MB");
  EXPECT_EQ(status["phase"], "idle");
  EXPECT_EQ(status["progress"], 0);
  EXPECT_EQ(status["message"], "");
  EXPECT_EQ(status["busy"], false);
  EXPECT_EQ(status["preparation"], nlohmann::json::object());
  EXPECT_EQ(status["media_sources"], nlohmann::json({"direct_media", "podcast"}));
  EXPECT_EQ(status["component_version"], "1.0.0");  // read from the application folder
  EXPECT_EQ(status["device_compatibility"].size(), 4u);
  // Keys come sorted.
  EXPECT_EQ(response.body.find("{\"api_version\""), 0u);
}

// Each row departs from a default request that has the local header and an allowed origin but no
// token. The expected status shows which check answers: 403 for the header or origin, 401 for the
// token, and 400 or 404 once both are passed.
TEST_F(ServiceTest, AccessRulesAndRouting) {
  start();
  token = service->pair();
  struct Case {
    const char* name;
    RequestOptions options;
    int status;
    const char* message;  // empty: success
    // Whether the answer must carry the cross-origin headers. The 401 and 403 rows expect none, so
    // a browser keeps those answers from the page's script.
    bool crossOrigin;
  };
  auto with = [](std::function<void(RequestOptions&)> change) {
    RequestOptions o;
    change(o);
    return o;
  };
  // Well formed but never stored, so requests with it pass the identifier check and fail at the
  // lookup, with 404 instead of 400.
  std::string id = "6f1e9d6e-6c7a-4bb8-9d7e-1f2a3b4c5d6e";
  const Case cases[] = {
      {"status without local header", with([](auto& o) { o.localHeader = false; }), 403,
       "Missing local client header", false},
      {"status from another origin", with([](auto& o) { o.origin = "https://evil.example"; }), 403,
       "This website is not allowed to connect", false},
      {"status without token", RequestOptions{}, 200, "", true},
      {"options without local header", with([](auto& o) {
         // A browser's preflight request cannot carry the custom header it asks about, so OPTIONS
         // must succeed without it.
         o.method = "OPTIONS";
         o.path = "/anything";
         o.localHeader = false;
       }),
       200, "", true},
      {"options from another origin", with([](auto& o) {
         // The port is part of an origin: localhost is accepted on 14000, but on port 9 it is a
         // different site.
         o.method = "OPTIONS";
         o.origin = "http://localhost:9";
       }),
       403, "This website is not allowed to connect", false},
      {"notes without token", with([](auto& o) { o.path = "/v1/notes"; }), 401,
       "Connect this browser to the local service again", false},
      {"token with lower-case scheme", with([&](auto& o) {
         // The scheme is matched exactly, so even a valid token is refused after "bearer".
         o.path = "/v1/notes";
         o.headers["Authorization"] = "bearer " + token;
       }),
       401, "Connect this browser to the local service again", false},
      // Header values are trimmed on reading, so the extra space goes inside.
      {"token with an extra space", with([&](auto& o) {
         o.path = "/v1/notes";
         o.headers["Authorization"] = "Bearer  " + token;
       }),
       401, "Connect this browser to the local service again", false},
      {"token from another allowed origin", with([&](auto& o) {
         o.path = "/v1/notes";
         // This origin is itself allowed, hence 401 and not 403: a token counts only for the
         // origin it was paired from.
         o.origin = "http://127.0.0.1:14000";
         o.token = token;
       }),
       401, "Connect this browser to the local service again", false},
      {"play needs no token", with([](auto& o) {
         // Media elements cannot add custom headers. The 404 shows that the request got past both
         // the header and the token check.
         o.path = "/v1/play/t/i";
         o.localHeader = false;
       }),
       404, "Unknown local endpoint", true},
      {"notes listing", paired("GET", "/v1/notes"), 200, "", true},
      {"trailing slash", paired("GET", "/v1/notes/"), 404, "Unknown local endpoint", true},
      {"bad note id", paired("GET", "/v1/notes/not-a-uuid"), 400, "Invalid note identifier", true},
      {"unknown note", paired("GET", "/v1/notes/" + id), 404, "Local note not found", true},
      {"post on a note", paired("POST", "/v1/notes/" + id), 404, "Local note not found", true},
      {"unknown path", paired("GET", "/v2/anything"), 404, "Unknown local endpoint", true},
      {"six segments", paired("PUT", "/v1/notes/" + id + "/audio/0/x"), 404, "Local note not found",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = request(c.options);
    EXPECT_EQ(response.status, c.status) << response.raw;
    EXPECT_EQ(response.reason, "Local");
    if (c.message[0]) {
      EXPECT_EQ(errorMessage(response), c.message);
    }
    auto allow = response.header("Access-Control-Allow-Origin");
    EXPECT_EQ(allow.has_value(), c.crossOrigin);
    if (allow) {
      // The origin is echoed back instead of "*", so Vary must name it, or a cache could give one
      // origin's answer to another.
      EXPECT_EQ(*allow, c.options.origin);
      EXPECT_EQ(response.header("Access-Control-Allow-Private-Network"), "true");
      EXPECT_EQ(response.header("Vary"), "Origin");
    }
  }
}

TEST_F(ServiceTest, PairingRules) {
  start();
  RequestOptions pairing;
  pairing.method = "POST";
  pairing.path = "/v1/pair";
  // Valid JSON objects without a connect value of boolean true get 428, so the string "yes" does
  // not count. JSON that is not an object gets 400, and text that does not parse gets 500.
  const std::pair<std::string, std::pair<int, std::string>> refusals[] = {
      {R"({})", {428, "请在 Vocanta 网页开启本地模式以连接此浏览器。"}},
      {R"({"connect":false})", {428, "请在 Vocanta 网页开启本地模式以连接此浏览器。"}},
      {R"({"connect":"yes"})", {428, "请在 Vocanta 网页开启本地模式以连接此浏览器。"}},
      {R"([1])", {400, "Invalid JSON"}},
      {R"(not json)", {500, "Local operation failed; your recording is retained"}},
  };
  for (const auto& [body, expected] : refusals) {
    SCOPED_TRACE(body);
    pairing.body = body;
    HttpResponse response = request(pairing);
    EXPECT_EQ(response.status, expected.first);
    EXPECT_EQ(errorMessage(response), expected.second);
  }
  // A refusal leaves no trace on disk; the file appears with the first accepted pairing.
  EXPECT_FALSE(fs::exists(root.path() / "approved-connections.json"));

  token = service->pair();
  EXPECT_EQ(token.size(), 72u);
  fs::path file = root.path() / "approved-connections.json";
  // The mask drops the set-id and sticky bits, and the rest must be exactly 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored.find(token), std::string::npos);  // only the hash is kept
  auto hashes = nlohmann::json::parse(stored);
  EXPECT_EQ(hashes["http://localhost:14000"].size(), 1u);

  // A paired browser asking again gets the same token; nothing is stored.
  pairing.body = "";
  // With a valid token the empty body is enough; the connect consent is needed only for a new
  // pairing.
  pairing.token = token;
  HttpResponse again = request(pairing);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(nlohmann::json::parse(again.body)["token"], token);
  std::ifstream in2(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), {}), stored);

  // Tokens survive a restart.
  service.reset();
  start({"--headless"});
  EXPECT_EQ(request(paired("GET", "/v1/notes")).status, 200);
  // Headless refuses new pairings but still answers a paired browser.
  pairing.token.reset();
  pairing.body = R"({"connect":true})";
  HttpResponse refused = request(pairing);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorMessage(refused), "请打开 Vocanta 本地组件后重新连接。");
  pairing.token = token;
  EXPECT_EQ(request(pairing).status, 200);
}

TEST_F(ServiceTest, SecondInstanceEndsQuietlyAndATakenPortEndsWithStatusOne) {
  start();
  // The second process shares the data root, and that alone makes it give way, with status 0 and
  // no output.
  ServiceProcess second({root.path(), 0, {}, {}, false});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.standardOutput(), "");
  EXPECT_EQ(second.standardError(), "");

  // A root of its own takes the process past the instance check, so that it fails at the port
  // instead.
  TempDir other;
  ServiceProcess taken({other.path(), service->port(), {}, {}, false});
  EXPECT_EQ(taken.wait(), 1);
  // Tests for a prefix only, since the system's error text follows it.
  EXPECT_EQ(taken.standardError().rfind("Local service could not listen: ", 0), 0u)
      << taken.standardError();
}

// Lays out the files as an interrupted run would leave them, then checks what the next start makes
// of them.
TEST_F(ServiceTest, InterruptedWorkIsMarkedFailedAndSpoolsAreRemoved) {
  struct Stored {
    std::string id;
    std::string status;
    const char* expectedStatus;
    // Null for the draft, whose error is then not checked.
    const char* expectedError;
  };
  const Stored notes[] = {
      {"11111111-1111-4111-8111-111111111111", "running", "failed",
       "本地服务曾中断，录音仍保留，可重新转录。"},
      {"22222222-2222-4222-8222-222222222222", "queued", "failed",
       "本地服务曾中断，录音仍保留，可重新转录。"},
      {"33333333-3333-4333-8333-333333333333", "importing", "failed",
       "本地服务曾中断，媒体链接仍保留，可重新处理。"},
      {"44444444-4444-4444-8444-444444444444", "draft", "draft", nullptr},
  };
  for (const auto& n : notes) {
    fs::create_directories(root.path() / n.id);
    nlohmann::json note = {{"id", n.id},         {"title", "t"},
                           {"language", "auto"}, {"created_at", 1.5},
                           {"parts", 1},         {"status", n.status},
                           {"progress", 0.25},   {"extensions", nlohmann::json::object()}};
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // service starts.
    std::ofstream(root.path() / n.id / "note.json") << note.dump();
    std::ofstream(root.path() / n.id / "part-0.wav") << "audio";
  }
  std::ofstream(root.path() / "incoming-ABC") << "spool";
  start();
  EXPECT_FALSE(fs::exists(root.path() / "incoming-ABC"));
  token = service->pair();
  for (const auto& n : notes) {
    SCOPED_TRACE(n.id);
    HttpResponse response = request(paired("GET", "/v1/notes/" + n.id));
    ASSERT_EQ(response.status, 200);
    auto note = nlohmann::json::parse(response.body);
    EXPECT_EQ(note["status"], n.expectedStatus);
    // The saved progress survives the change to failed.
    EXPECT_EQ(note["progress"], 0.25);
    if (n.expectedError) {
      EXPECT_EQ(note["error"], n.expectedError);
    }
    EXPECT_TRUE(fs::exists(root.path() / n.id / "part-0.wav"));
    // Reads the file as well as the answer, since the new status must be stored and not just
    // reported.
    auto onDisk = nlohmann::json::parse(std::ifstream(root.path() / n.id / "note.json"));
    EXPECT_EQ(onDisk["status"], n.expectedStatus);
  }
}

}  // namespace
}  // namespace vocanta
