#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The HTTP/1.1 server under the tests' fake hosts (the model hub, the media web host): it
// listens, reads one request head per connection on a thread of its own, hands it to the owner's
// handler, which writes the whole answer, and closes the connection after it. Everything it
// started ends in `stop` (or the destructor).
namespace vocanta::testing {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;                          // path and query as received
    std::map<std::string, std::string> headers;  // lower-case names
    std::string localAddress;                    // the address the client connected to
    size_t listener = 0;                         // which listener took the connection
  };
  // Writes the answer to `request` into `fd` (with `sendAll`); runs on the connection's thread.
  using Handler = std::function<void(const Request& request, int fd)>;

  enum class Close {
    at_once,       // shut both directions and close when the handler returns
    after_client,  // end the sending side, then read until the client closes (it gets it all)
  };

  FakeHttpServer(Handler handler, Close close);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Listens on a free port of 127.0.0.1; returns the port.
  uint16_t listenOnLoopback();
  // Listens on `port` of every address, IPv6 and IPv4 where the system has IPv6, else IPv4.
  void listenEverywhere(uint16_t port);
  // Starts accepting on every listener made so far. Make all listeners before.
  void start();
  // Stops accepting, shuts every open connection down and joins every thread. A handler that
  // waits must be released first (the owner's own wake-up); idempotent.
  void stop();

  // Connections accepted so far, and the local addresses they reached.
  uint64_t connections() const { return connections_; }
  bool contacted(const std::string& address) const;

  // Sends all of `bytes` (in pieces of at most 64 KiB); false when the peer is gone.
  static bool sendAll(int fd, std::string_view bytes);
  // The reason phrase written after `status` in a status line.
  static const char* reason(int status);

 private:
  void acceptLoop(size_t listener);
  void serve(int fd, size_t listener);

  Handler handler_;
  Close close_;
  std::vector<int> listeners_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::vector<std::thread> acceptThreads_;
  mutable std::mutex mutex_;
  bool stopping_ = false;             // guarded by mutex_
  std::set<int> open_;                // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::set<std::string> contacted_;   // guarded by mutex_
  std::atomic<uint64_t> connections_{0};
};

}  // namespace vocanta::testing
