// The hub settings the environment gives, and that the client honours them on real
// connections: a proxy on loopback, no request at all when offline, and certificates of a
// TLS server on loopback that only the named certificate file or folder verifies.
#include "platform/hub/hub_settings.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hub/hub_client.h"
#include "platform/hub/hub_error.h"
#include "platform/hub/testing/fake_hub.h"
#include "testing/fake_http_server.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vocanta::hub {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kRepo = "openai/whisper-test";
// Forty hex digits, the length of a full git commit id.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Every variable the settings read, cleared for the object's life and then put back.
class CleanEnvironment {
 public:
  // The value is copied into saved_ before unsetenv, after which getenv's pointer may no longer be
  // used. Variables that were not set get no entry.
  CleanEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  // Clears first, so a variable that only the test had set does not outlive it; the saved ones
  // then return, empty values included.
  ~CleanEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Adds to what is already set. The proxy test depends on this when it adds no_proxy and keeps
  // the earlier http_proxy.
  void set(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // A variable that fromEnvironment newly reads must be added here too, or its value on the
  // machine running the tests would leak into them.
  static constexpr const char* kNames[] = {"HF_ENDPOINT",
                                           "HF_HUB_DOWNLOAD_TIMEOUT",
                                           "HF_HUB_ETAG_TIMEOUT",
                                           "HF_HUB_OFFLINE",
                                           "TRANSFORMERS_OFFLINE",
                                           "http_proxy",
                                           "HTTP_PROXY",
                                           "https_proxy",
                                           "HTTPS_PROXY",
                                           "all_proxy",
                                           "ALL_PROXY",
                                           "no_proxy",
                                           "NO_PROXY",
                                           "REQUEST_METHOD",
                                           "SSL_CERT_FILE",
                                           "SSL_CERT_DIR",
                                           "REQUESTS_CA_BUNDLE",
                                           "CURL_CA_BUNDLE"};
  std::map<std::string, std::string> saved_;
};

TEST(HubSettingsTest, EnvironmentIsReadAsTheHubsPythonClientReadsIt) {
  using Env = std::map<std::string, std::string>;
  using Text = std::optional<std::string>;
  // One row: the variables to set in an otherwise cleared environment, and the expectations on the
  // resulting settings.
  struct Case {
    const char* what;
    Env env;
    std::function<void(const HubSettings&)> check;
  };
  const Case cases[] = {
      {"nothing set",
       {},
       [](const HubSettings& s) {
         EXPECT_EQ(s.endpoint, HubSettings::kDefaultEndpoint);
         // The defaults are written out as numbers, so changing one in HubSettings fails here.
         EXPECT_EQ(s.downloadTimeout, std::chrono::seconds(60));
         EXPECT_EQ(s.metadataTimeout, std::chrono::seconds(30));
         EXPECT_FALSE(s.offline);
         EXPECT_EQ(s.httpProxy, Text());
         EXPECT_EQ(s.httpsProxy, Text());
         EXPECT_EQ(s.noProxy, Text());
         EXPECT_EQ(s.caFile, Text());
         EXPECT_EQ(s.caDirectory, Text());
       }},
      {"endpoint and timeouts",
       {{"HF_ENDPOINT", "http://127.0.0.1:9/"},
        {"HF_HUB_DOWNLOAD_TIMEOUT", "300"},
        {"HF_HUB_ETAG_TIMEOUT", "1500000000"}},
       [](const HubSettings& s) {
         // The trailing "/" of the variable is gone, since request paths are appended with their
         // own.
         EXPECT_EQ(s.endpoint, "http://127.0.0.1:9");
         EXPECT_EQ(s.downloadTimeout, std::chrono::seconds(300));
         EXPECT_EQ(s.metadataTimeout, std::chrono::seconds(1'000'000'000));  // "never", bounded
       }},
      {"unusable endpoint and timeouts keep the defaults",
       {{"HF_ENDPOINT", "file:///etc"},
        {"HF_HUB_DOWNLOAD_TIMEOUT", "0"},
        {"HF_HUB_ETAG_TIMEOUT", "ten"}},
       [](const HubSettings& s) {
         // The file scheme is neither http nor https, so urlOrigin gives nothing and the default
         // stays.
         EXPECT_EQ(s.endpoint, HubSettings::kDefaultEndpoint);
         // "0" parses but is not positive; "ten" below does not parse at all.
         EXPECT_EQ(s.downloadTimeout, std::chrono::seconds(60));
         EXPECT_EQ(s.metadataTimeout, std::chrono::seconds(30));
       }},
      {"offline spelled yes", {{"HF_HUB_OFFLINE", "yes"}}, [](auto& s) { EXPECT_TRUE(s.offline); }},
      {"offline spelled 0", {{"HF_HUB_OFFLINE", "0"}}, [](auto& s) { EXPECT_FALSE(s.offline); }},
      {"offline through transformers",
       {{"TRANSFORMERS_OFFLINE", "1"}},
       [](auto& s) { EXPECT_TRUE(s.offline); }},
      {"proxies: lower case first, all_proxy for the rest",
       {{"HTTPS_PROXY", "http://upper:1"},
        {"https_proxy", "http://lower:2"},
        {"ALL_PROXY", "socks5h://all:3"},
        {"NO_PROXY", "example.org,127.0.0.1"}},
       [](const HubSettings& s) {
         // Both spellings are set and the lower-case one is taken.
         EXPECT_EQ(s.httpsProxy, Text("http://lower:2"));
         // No variable for http is set, so ALL_PROXY fills in, itself read only because all_proxy
         // is missing.
         EXPECT_EQ(s.httpProxy, Text("socks5h://all:3"));
         EXPECT_EQ(s.noProxy, Text("example.org,127.0.0.1"));
       }},
      {"an empty lower-case proxy means none",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", ""}, {"HTTP_PROXY", "http://h:4"}},
       [](const HubSettings& s) {
         // The empty https_proxy ends the lookup before HTTPS_PROXY is read, and no all_proxy is
         // set to fill in.
         EXPECT_EQ(s.httpsProxy, Text());
         // The upper-case name counts here because REQUEST_METHOD is not set; the next case sets
         // it.
         EXPECT_EQ(s.httpProxy, Text("http://h:4"));
       }},
      {"HTTP_PROXY is not taken in a CGI program",
       {{"HTTP_PROXY", "http://h:4"}, {"REQUEST_METHOD", "GET"}},
       [](const HubSettings& s) { EXPECT_EQ(s.httpProxy, Text()); }},
      {"certificates: SSL_CERT_FILE first, and the folder",
       {{"CURL_CA_BUNDLE", "/c.pem"},
        {"REQUESTS_CA_BUNDLE", "/r.pem"},
        {"SSL_CERT_FILE", "/s.pem"},
        {"SSL_CERT_DIR", "/certs"}},
       [](const HubSettings& s) {
         // The order comes from the list in fromEnvironment. None of these paths has to exist, as
         // reading the settings does not open them.
         EXPECT_EQ(s.caFile, Text("/s.pem"));
         EXPECT_EQ(s.caDirectory, Text("/certs"));
       }},
      {"certificates: the requests variables after it",
       {{"CURL_CA_BUNDLE", "/c.pem"}, {"REQUESTS_CA_BUNDLE", "/r.pem"}},
       [](const HubSettings& s) { EXPECT_EQ(s.caFile, Text("/r.pem")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Created inside the loop, so each case starts from a cleared environment and leaves nothing
    // to the next.
    CleanEnvironment environment;
    environment.set(c.env);
    c.check(HubSettings::fromEnvironment());
  }
}

// A forward proxy on loopback that answers every request itself with a revision document,
// and remembers the request lines it was sent.
class RecordingProxy {
 public:
  RecordingProxy()
      : server_(
            [this](const vocanta::testing::FakeHttpServer::Request& request, int fd) {
              {
                // Guards targets_ between the server's handler and a test calling targets(). The
                // lock is released before the answer is sent.
                std::lock_guard lock(mutex_);
                targets_.push_back(request.target);
              }
              // Gives {"sha":"ffff..."}, the field from which the test expects the client to take
              // the commit.
              const std::string body = std::string(R"({"sha":")") + kProxyCommit + "\"}";
              vocanta::testing::FakeHttpServer::sendAll(
                  fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            },
            vocanta::testing::FakeHttpServer::Close::at_once) {
    // The port has to be known before address() is of use, so listening is part of construction.
    port_ = server_.listenOnLoopback();
    server_.start();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const {
    // Returns a copy made under the lock, so the caller can look at it while further requests
    // arrive.
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // Differs from kCommit, so the commit a client resolves shows whether the proxy or the hub
  // answered.
  static constexpr const char* kProxyCommit = "ffffffffffffffffffffffffffffffffffffffff";

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  uint16_t port_ = 0;
  // Declared last and therefore destroyed first: its handler uses mutex_ and targets_, which must
  // outlive it.
  vocanta::testing::FakeHttpServer server_;
};

TEST(HubSettingsTest, RequestsGoThroughTheProxyUnlessTheHostIsExempt) {
  testing::FakeHub hub;
  hub.addFiles(kRepo, kCommit, testing::makeTestCheckpoint(4096));
  hub.setBranch(kRepo, "main", kCommit);
  RecordingProxy proxy;
  vocanta::testing::TempDir base;

  // Clears the machine's own proxy variables, which would otherwise decide the route.
  CleanEnvironment environment;
  environment.set({{"HF_ENDPOINT", hub.endpoint()}, {"http_proxy", proxy.address()}});
  HubClient proxied(base.path(), HubSettings::fromEnvironment());
  // The hub knows "main" as kCommit, so getting the proxy's commit proves the detour.
  EXPECT_EQ(proxied.resolveCommit(kRepo, "main"), RecordingProxy::kProxyCommit);
  // An ASSERT rather than an EXPECT, because the next check reads element 0.
  ASSERT_EQ(proxy.targets().size(), 1u);
  // The proxy was asked for the hub's address in full, as a forward proxy is.
  EXPECT_EQ(proxy.targets()[0], hub.endpoint() + "/api/models/" + kRepo + "/revision/main");
  // The proxy answers by itself and forwards nothing, so the hub must not have seen a request.
  EXPECT_TRUE(hub.requests().empty());

  // http_proxy is still set at this point; only the exemption of the loopback host changes the
  // route.
  environment.set({{"no_proxy", "localhost,127.0.0.1"}});
  HubClient direct(base.path(), HubSettings::fromEnvironment());
  EXPECT_EQ(direct.resolveCommit(kRepo, "main"), kCommit);
  direct.snapshot(kRepo, "main", {"model.safetensors"});  // through the redirect, also direct
  // Still the one request from before, so neither the lookup nor the download used the proxy.
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_TRUE(fs::exists(base.path() / "models" / kRepo / "model.safetensors"));
}

TEST(HubSettingsTest, SmallRequestsEndAfterTheMetadataTimeout) {
  // A hub that takes requests and never answers (released when the test ends).
  std::mutex mutex;
  // These three are captured by reference in the handler and are declared before the server so
  // that they outlive it.
  std::condition_variable wake;
  bool released = false;
  vocanta::testing::FakeHttpServer silent(
      [&](const vocanta::testing::FakeHttpServer::Request&, int) {
        std::unique_lock lock(mutex);
        // Far longer than the client's 1-second timeout, so the client gives up first; the bound
        // lets the handler end even if nothing releases it.
        wake.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
      },
      vocanta::testing::FakeHttpServer::Close::at_once);
  const uint16_t port = silent.listenOnLoopback();
  silent.start();

  HubSettings settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(port);
  // The two timeouts are far apart to show which one applies: resolving a commit has to use this
  // one and not the 60 seconds for files.
  settings.metadataTimeout = std::chrono::seconds(1);
  settings.downloadTimeout = std::chrono::seconds(60);
  vocanta::testing::TempDir base;
  HubClient client(base.path(), settings);
  try {
    client.resolveCommit(kRepo, "main");
    FAIL() << "no error";
  } catch (const HubError& error) {
    // The wording throwTransferFailure uses for a timeout, as opposed to an unreachable hub or a
    // broken connection.
    EXPECT_THAT(error.what(), HasSubstr("stopped sending"));
  }
  {
    // Changed under the mutex the handler waits with, so the wake-up cannot be lost between its
    // test of `released` and its wait.
    std::lock_guard lock(mutex);
    released = true;
  }
  // Lets a waiting handler return now, and not after its 30 seconds, before the server is stopped.
  wake.notify_all();
  silent.stop();
}

TEST(HubSettingsTest, OfflineSendsNoRequestAtAll) {
  testing::FakeHub hub;
  hub.addFiles(kRepo, kCommit, testing::makeTestCheckpoint(4096));
  vocanta::testing::TempDir base;
  HubSettings settings;
  // The address belongs to a running hub, so an empty request list means the client held back, not
  // that nobody was listening.
  settings.endpoint = hub.endpoint();
  settings.offline = true;
  HubClient client(base.path(), settings);
  try {
    client.snapshot(kRepo, kCommit, {"*"});
    FAIL() << "no error";
  } catch (const HubError& error) {
    // Matches the message of HubHttp::follow, which refuses before any connection is made.
    EXPECT_THAT(error.what(), HasSubstr("HF_HUB_OFFLINE"));
  }
  EXPECT_THROW(client.resolveCommit(kRepo, "main"), HubError);
  // Covers both calls above, the snapshot by commit and the branch lookup.
  EXPECT_TRUE(hub.requests().empty());
}

// `openssl s_server -WWW` on a loopback port with a certificate made for 127.0.0.1, serving
// the files of a folder. Ended (and waited for) with the object.
class TlsServer {
 public:
  explicit TlsServer(const fs::path& folder) : folder_(folder) {
    const std::string key = (folder / "key.pem").string();
    const std::string cert = (folder / "cert.pem").string();
    // The certificate is self-signed, so it can serve as its own authority. The subjectAltName
    // entry is needed because the client connects by IP address and checks the name against it.
    auto made = vocanta::testing::runCapturing(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        vocanta::testing::shellQuote(key) + " -out " + vocanta::testing::shellQuote(cert));
    if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.output);
    fs::create_directories(folder / "certs");
    fs::copy_file(cert, folder / "certs" / "test.pem");
    // OpenSSL looks up certificates in a folder by names derived from a hash of the subject;
    // rehash creates those links, and without them test.pem would not be found.
    if (vocanta::testing::runCapturing("openssl rehash " +
                                       vocanta::testing::shellQuote((folder / "certs").string()))
            .status != 0) {
      throw std::runtime_error("openssl rehash failed");
    }
    // Chosen before the fork, so that the child can listen on it and the parent can connect to it.
    port_ = vocanta::testing::freePort();
    const fs::path root = folder / "www";
    fs::create_directories(root);
    pid_ = ::fork();
    if (pid_ == 0) {
      // -WWW serves files relative to the working directory. The key and certificate paths are
      // opened after this change, so `folder` has to be absolute.
      if (::chdir(root.c_str()) != 0) ::_exit(126);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(),
               "-cert", cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child needs time to start, so connections are tried until one is accepted.
    const bool listening = vocanta::testing::waitUntil([this] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      // Each attempt uses a new socket, closed either way.
      return ok;
    });
    if (!listening) {
      // The destructor does not run for a constructor that throws: end the child here.
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("openssl s_server did not start");
    }
  }
  ~TlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Uses the address the certificate was made for; another name for loopback would fail
  // verification.
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path certificate() const { return folder_ / "cert.pem"; }
  fs::path certificateFolder() const { return folder_ / "certs"; }
  fs::path www() const { return folder_ / "www"; }

 private:
  fs::path folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(HubSettingsTest, CertificatesAreTheNamedOnesWhenAFileOrFolderIsNamed) {
  vocanta::testing::TempDir folder;
  TlsServer server(folder.path());
  // The file lies where the request path of the branch lookup points below www, so the plain file
  // server answers like the hub.
  vocanta::testing::writeFile(server.www() / "api/models" / kRepo / "revision/main",
                              std::string(R"({"sha":")") + kCommit + "\"}");
  auto settings = [&](std::optional<fs::path> file, std::optional<fs::path> directory) {
    HubSettings s;
    s.endpoint = server.endpoint();
    if (file) s.caFile = file->string();
    if (directory) s.caDirectory = directory->string();
    return s;
  };
  // A new client for each call, so no connection accepted under earlier settings is reused.
  auto resolve = [&](const HubSettings& s) {
    HubClient client(folder.path() / "base", s);
    return client.resolveCommit(kRepo, "main");
  };

  // The system's certificates do not know this server.
  try {
    resolve(settings(std::nullopt, std::nullopt));
    FAIL() << "no error";
  } catch (const HubError& error) {
    // The word comes from libcurl's own reason, which throwTransferFailure puts into the message.
    EXPECT_THAT(error.what(), HasSubstr("certificate"));
  }
  // Naming the self-signed certificate as the authority is enough; the next line finds the same
  // one through the hashed folder.
  EXPECT_EQ(resolve(settings(server.certificate(), std::nullopt)), kCommit);
  EXPECT_EQ(resolve(settings(std::nullopt, server.certificateFolder())), kCommit);

  // A named file that is not there is an error of its own, before any connection.
  try {
    // The file is missing, so HubHttp's constructor throws with the path in its message. The
    // client is built inside `resolve`, and so within this try block.
    resolve(settings(folder.path() / "missing.pem", std::nullopt));
    FAIL() << "no error";
  } catch (const HubError& error) {
    EXPECT_THAT(error.what(), HasSubstr("missing.pem"));
  }
}

}  // namespace
}  // namespace vocanta::hub
