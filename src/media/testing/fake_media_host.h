#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_http_server.h"

// A media web host for tests: HTTP/1.1 on port 80 of every address of the test network
// (one request per connection), answering the replies the test sets per path.
namespace vocanta::media::testing {

class FakeMediaHost {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When not negative: a generated body of this many bytes instead of `body`.
    int64_t generatedBytes = -1;
    bool announceLength = true;  // Content-Length; without it the close ends the body
    // A pause after every 64 KiB of body (slow transfers).
    std::chrono::milliseconds pace{0};
    // A pause before the answer (slow servers).
    std::chrono::milliseconds delay{0};
  };
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string localAddress;                    // the address the client connected to
  };

  // Listens on [::]:`port` (IPv4 too).
  explicit FakeMediaHost(uint16_t port = 80);
  ~FakeMediaHost();
  FakeMediaHost(const FakeMediaHost&) = delete;
  FakeMediaHost& operator=(const FakeMediaHost&) = delete;

  void set(const std::string& path, Reply reply);
  // A 302 from `path` to `location`.
  void redirect(const std::string& path, const std::string& location, int status = 302);

  std::vector<Request> requests() const;
  // Whether any connection reached `address`.
  bool contacted(const std::string& address) const;
  uint64_t connections() const { return server_.connections(); }

 private:
  void serve(const vocanta::testing::FakeHttpServer::Request& received, int fd);

  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;  // guarded by mutex_
  std::vector<Request> requests_;         // guarded by mutex_
  // Last: its threads call serve, so it stops before the members above go.
  vocanta::testing::FakeHttpServer server_;
};

}  // namespace vocanta::media::testing
