#include "http/server.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/local_failure.h"
#include "http/credentials.h"
#include "http/peer_owner.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

using testing::errorMessage;

using testing::buildRequest;
using testing::Client;
using testing::HttpResponse;
using testing::parseResponse;
using testing::rawExchange;
using testing::RequestOptions;

// Answers with whatever the test sets; remembers what it was asked.
class ScriptedHandler : public RequestHandler {
 public:
  void handle(LocalRequest request, std::function<void(LocalResponse)> done) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (request.temporaryFile) {
      spoolSeen = std::filesystem::exists(*request.temporaryFile);
      std::ifstream in(*request.temporaryFile, std::ios::binary);
      spoolContent.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (throwPlain) {
      done(errorResponse(std::make_exception_ptr(std::runtime_error("boom"))));
      return;
    }
    done(answer);
  }
  std::mutex mutex;
  std::vector<LocalRequest> requests;
  LocalResponse answer = LocalResponse::json({{"ok", true}});
  bool throwPlain = false;
  bool spoolSeen = false;
  std::string spoolContent;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::freePort();
    credentials = std::make_unique<Credentials>(std::set<std::string>{"http://localhost:14000"},
                                                root.path() / "approved.json", port);
    token = credentials->issueApprovedToken("http://localhost:14000");
    ServerOptions options;
    options.transferTimeout = transferTimeout;
    server = std::make_unique<LocalHTTPServer>(context, *credentials, root.path(), handler, port,
                                               options, [](std::error_code) {});
    thread = std::thread([this] { context.run(); });
  }
  void TearDown() override {
    server.reset();
    work.reset();
    context.stop();
    thread.join();
  }

  // Makes the handler answer with an event stream whose end counts into `terminations`.
  std::shared_ptr<EventChannel> answerWithEventStream(std::atomic<int>& terminations) {
    auto channel = std::make_shared<EventChannel>();
    channel->setOnTermination([&terminations] { ++terminations; });
    handler.answer = LocalResponse{};
    handler.answer.contentType = "text/event-stream";
    handler.answer.events = channel;
    return channel;
  }

  std::vector<std::string> spoolFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root.path())) {
      if (e.path().filename().string().rfind("incoming-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  RequestOptions authorized(std::string method, std::string path) {
    return testing::pairedRequest(token, std::move(method), std::move(path));
  }

  std::chrono::milliseconds transferTimeout{300};
  testing::TempDir root;
  uint16_t port = 0;
  std::unique_ptr<Credentials> credentials;
  std::string token;
  ScriptedHandler handler;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::unique_ptr<LocalHTTPServer> server;
  std::thread thread;
};

TEST_F(ServerTest, IntakeFailuresAnswerExactly) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    const char* message;
    bool crossOrigin;
  };
  std::string good = "Host: 127.0.0.1:" + std::to_string(port) +
                     "\r\nOrigin: http://localhost:14000\r\nX-Quenlo-Local: 1\r\nAuthorization: "
                     "Bearer " +
                     token + "\r\n";
  std::string bigHead(20000, 'a');
  const Case cases[] = {
      {"headers too large", "GET / HTTP/1.1\r\nX: " + bigHead, 431, "Headers too large", false},
      {"blank line too late", "GET / HTTP/1.1\r\nX: " + bigHead + "\r\n\r\n", 400,
       "Invalid headers", false},
      {"http 1.0", "GET /v1/status HTTP/1.0\r\n" + good + "\r\n", 400, "Invalid request", false},
      {"query string", "GET /v1/status?x=1 HTTP/1.1\r\n" + good + "\r\n", 400, "Invalid request",
       false},
      {"header without colon", "GET /v1/status HTTP/1.1\r\n" + good + "Broken\r\n\r\n", 400,
       "Invalid header", false},
      {"duplicate header", "GET /v1/status HTTP/1.1\r\n" + good + "host: 127.0.0.1\r\n\r\n", 400,
       "Duplicate header", false},
      {"transfer encoding",
       "POST /v1/notes HTTP/1.1\r\n" + good + "Transfer-Encoding: chunked\r\n\r\n", 400,
       "Use Content-Length for local transfers", false},
      {"length abc", "POST /v1/notes HTTP/1.1\r\n" + good + "Content-Length: abc\r\n\r\n", 413,
       "Local transfer is too large", false},
      {"length -1", "POST /v1/notes HTTP/1.1\r\n" + good + "Content-Length: -1\r\n\r\n", 413,
       "Local transfer is too large", false},
      {"audio over limit",
       "PUT /v1/notes/x/audio/0 HTTP/1.1\r\n" + good + "Content-Length: 2097153\r\n\r\n", 413,
       "Local transfer is too large", false},
      {"other over limit", "POST /v1/notes HTTP/1.1\r\n" + good + "Content-Length: 131073\r\n\r\n",
       413, "Local transfer is too large", false},
      {"body exceeds length",
       "POST /v1/notes HTTP/1.1\r\n" + good + "Content-Length: 2\r\n\r\n" + std::string(12, 'x'),
       400, "Body exceeds Content-Length", true},
      {"wrong host",
       "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:14000\r\n\r\n", 403,
       "Invalid local host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = rawExchange(port, c.bytes);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, "Local");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(errorMessage(response), c.message);
    EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["code"], "local_error");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin").has_value(), c.crossOrigin);
  }
  EXPECT_TRUE(handler.requests.empty());
}

TEST_F(ServerTest, AudioBodyOfExactlyTheLimitIsSpooledAndRemovedAfterTheAnswer) {
  RequestOptions o = authorized("PUT", "/v1/notes/x/audio/0");
  o.body = std::string(2097152, 'b');
  HttpResponse response = rawExchange(port, buildRequest(port, o));
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(handler.requests.size(), 1u);
  EXPECT_TRUE(handler.requests[0].body.empty());
  EXPECT_TRUE(handler.spoolSeen);
  EXPECT_EQ(handler.spoolContent, o.body);
  EXPECT_EQ(handler.requests[0].temporaryFile->filename().string().rfind("incoming-", 0), 0u);
  EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(ServerTest, StalledUploadTimesOutAndLeavesNoSpool) {
  Client client(port);
  RequestOptions o = authorized("PUT", "/v1/notes/x/audio/0");
  o.headers["Content-Length"] = "100";
  std::string head = buildRequest(port, o);
  client.send(head + "abc");
  HttpResponse response = parseResponse(client.readAll());
  EXPECT_EQ(response.status, 408);
  EXPECT_EQ(errorMessage(response), "Local transfer timed out");
  EXPECT_TRUE(response.header("Access-Control-Allow-Origin").has_value());
  EXPECT_TRUE(spoolFiles().empty());
  EXPECT_TRUE(handler.requests.empty());
}

TEST_F(ServerTest, PeerClosingBeforeTheBodyEndsIsAnIncompleteTransfer) {
  Client client(port);
  RequestOptions o = authorized("PUT", "/v1/notes/x/audio/0");
  o.headers["Content-Length"] = "100";
  client.send(buildRequest(port, o) + "abc");
  ::shutdown(client.fd(), SHUT_WR);
  HttpResponse response = parseResponse(client.readAll());
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(errorMessage(response), "Incomplete local transfer");
  EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(ServerTest, RequestArrivingInTinyPiecesIsRead) {
  Client client(port);
  RequestOptions o = authorized("POST", "/v1/notes");
  o.body = R"({"a":1})";
  std::string bytes = buildRequest(port, o);
  for (char c : bytes) client.send(std::string(1, c));
  HttpResponse response = parseResponse(client.readAll());
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(handler.requests.size(), 1u);
  EXPECT_EQ(handler.requests[0].body, o.body);
  EXPECT_EQ(handler.requests[0].origin, "http://localhost:14000");
}

TEST_F(ServerTest, OtherErrorsBecomeTheGenericFailure) {
  handler.throwPlain = true;
  HttpResponse response = rawExchange(port, buildRequest(port, authorized("GET", "/v1/x")));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(errorMessage(response), "Local operation failed; your recording is retained");
}

TEST_F(ServerTest, FileRangesAreStreamedExactly) {
  std::string content(600000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  std::filesystem::path file = root.path() / "media.bin";
  std::ofstream(file, std::ios::binary) << content;

  handler.answer = LocalResponse{};
  handler.answer.status = 206;
  handler.answer.contentType = "audio/wav";
  handler.answer.file = file;
  handler.answer.fileOffset = 100;
  handler.answer.fileLength = 599900;
  HttpResponse response = rawExchange(port, buildRequest(port, authorized("GET", "/v1/x")));
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.header("Content-Length"), "599900");
  EXPECT_EQ(response.body, content.substr(100));

  handler.answer.fileLength = 0;
  response = rawExchange(port, buildRequest(port, authorized("GET", "/v1/x")));
  EXPECT_EQ(response.header("Content-Length"), "0");
  EXPECT_EQ(response.body, "");
}

TEST_F(ServerTest, EventStreamSendsChunksInOrderAndEndsWithTheProducer) {
  std::atomic<int> terminations{0};
  auto channel = answerWithEventStream(terminations);
  Client client(port);
  client.send(buildRequest(port, authorized("GET", "/v1/x")));
  std::string head = client.readUntil("\r\n\r\n");
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  channel->yield("one\n\n");
  client.readUntil("one\n\n");
  channel->yield("two\n\n");
  channel->finish();
  std::string all = client.readAll();
  EXPECT_NE(all.find("one\n\ntwo\n\n"), std::string::npos);
  EXPECT_EQ(terminations.load(), 1);
}

TEST_F(ServerTest, EventStreamEndsWhenTheBrowserGoesAway) {
  std::atomic<int> terminations{0};
  auto channel = answerWithEventStream(terminations);
  {
    Client client(port);
    client.send(buildRequest(port, authorized("GET", "/v1/x")));
    client.readUntil("\r\n\r\n");
  }
  EXPECT_TRUE(testing::waitUntil([&] { return terminations.load() > 0; }));
  EXPECT_EQ(terminations.load(), 1);
  EXPECT_TRUE(channel->ended());
}

// Sends `request` to 127.0.0.1:`port` from a child process running as `uid` (unchanged when
// nullopt) and returns the status line of the answer, or "" when none came.
std::string statusLineFromAccount(uint16_t port, const std::string& request,
                                  std::optional<uid_t> uid) {
  int out[2];
  if (::pipe(out) != 0) return "";
  pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(out[0]);
    if (uid) {
      gid_t gid = static_cast<gid_t>(*uid);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(*uid, *uid, *uid) != 0) {
        static const char kNoAccount[] = "no such account here";
        if (::write(out[1], kNoAccount, sizeof kNoAccount - 1) < 0) ::_exit(6);
        ::_exit(3);
      }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    if (::write(fd, request.data(), request.size()) < 0) ::_exit(5);
    char answer[512];
    ssize_t n = ::read(fd, answer, sizeof answer);
    for (ssize_t i = 0; i < n && answer[i] != '\r'; ++i) {
      if (::write(out[1], answer + i, 1) != 1) ::_exit(6);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return line;
}

constexpr uid_t kNobody = 65534;

TEST_F(ServerTest, ClientOfAnotherAccountIsRefusedBeforeAnyHandler) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  std::string status = buildRequest(port, authorized("GET", "/v1/status"));
  std::string pair = buildRequest(port, [] {
    RequestOptions o;
    o.method = "POST";
    o.path = "/v1/pair";
    o.body = R"({"connect": true})";
    return o;
  }());
  std::string refused = statusLineFromAccount(port, status, kNobody);
  if (refused == "no such account here") GTEST_SKIP() << "cannot switch to uid " << kNobody;
  EXPECT_EQ(refused, "HTTP/1.1 403 Local");
  EXPECT_EQ(statusLineFromAccount(port, pair, kNobody), "HTTP/1.1 403 Local");
  EXPECT_TRUE(handler.requests.empty());
  // The service's own account (root here) is served.
  EXPECT_EQ(statusLineFromAccount(port, status, std::nullopt), "HTTP/1.1 200 Local");
  EXPECT_EQ(handler.requests.size(), 1u);
}

TEST(PeerOwnerTest, OwnerOfTheOtherEndIsTheAccountThatOpenedIt) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(
      context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  testing::Client client(port);
  asio::ip::tcp::socket accepted = acceptor.accept();
  uint16_t peerPort = accepted.remote_endpoint().port();
  EXPECT_EQ(loopbackPeerOwner(peerPort, port), ::geteuid());
  // A four-tuple that no socket has.
  EXPECT_FALSE(loopbackPeerOwner(peerPort, static_cast<uint16_t>(port + 1)));
  client.close();
}

class HeldBodiesTest : public ServerTest {
 protected:
  HeldBodiesTest() { transferTimeout = std::chrono::seconds(60); }
};

TEST_F(HeldBodiesTest, InMemoryBodiesPastTheBudgetAreAnswered429AndStatusStillAnswers) {
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // 512 bodies of 131,072 bytes fill the 64 MiB budget; each holds all but one byte back.
  RequestOptions o = authorized("POST", "/v1/notes");
  o.headers["Content-Length"] = "131072";
  std::string head = buildRequest(port, o);
  std::string held(131071, 'x');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 512; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send(head + held);
  }
  HttpResponse refused = rawExchange(port, head + held + "x");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(errorMessage(refused), "本地连接过多，请关闭重复页面。");
  HttpResponse status = rawExchange(port, buildRequest(port, authorized("GET", "/v1/status")));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(handler.requests.size(), 1u);

  // A finished body gives its room back.
  clients.front()->send("x");
  EXPECT_EQ(parseResponse(clients.front()->readAll()).status, 200);
  EXPECT_EQ(rawExchange(port, head + held + "x").status, 200);
}

TEST(EventChannelTest, KeepsOnlyTheNewestUntakenChunk) {
  EventChannel channel;
  channel.yield("a");
  channel.yield("b");
  channel.yield("c");
  std::vector<std::optional<std::string>> got;
  channel.next([&](std::optional<std::string> chunk) { got.push_back(chunk); });
  channel.next([&](std::optional<std::string> chunk) { got.push_back(chunk); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "c");
  channel.finish();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::nullopt);
}

}  // namespace
}  // namespace vocanta
