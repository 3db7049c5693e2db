#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <memory>
#include <thread>

#include "core/local_core.h"
#include "http/credentials.h"
#include "http/server.h"

namespace vocanta::testing {

// The whole service in the test's own process: credentials, the core and the loopback listener
// on a free port, each on its own thread as in the product, with core options a test may bend
// (idle retention, keepalive interval, transfer timeout, the core's environment). Speak to it over
// real sockets with testing.h; look at the core's state with `onCore`.
class InProcessService {
 public:
  struct Options {
    LocalCore::Options core;  // core.root must be set
    ServerOptions server;
    int workerThreads = 4;
  };
  explicit InProcessService(Options options);
  ~InProcessService();

  uint16_t port() const { return port_; }
  LocalCore& core() { return *core_; }
  // Pairs the default test origin ("http://localhost:14000") and returns the token.
  std::string pair();

  // Runs `work` on the core's strand and waits for its result.
  template <typename F>
  auto onCore(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    asio::post(core_->strand(), [&task] { task(); });
    return result.get();
  }

 private:
  // An I/O context whose pending handlers can be destroyed while the context itself lives on.
  // Handlers of each context hold objects bound to the other (an HTTP response holds an event
  // stream whose keepalive timer is the core's; a core callback holds a connection), so at
  // teardown both contexts drop their handlers first, and only then is either destroyed.
  class Context : public asio::io_context {
   public:
    explicit Context(int concurrency) : asio::io_context(concurrency) {}
    void dropHandlers() { shutdown(); }
  };

  Context httpContext_{1};
  Context coreContext_{1};
  std::unique_ptr<asio::thread_pool> workers_;
  uint16_t port_ = 0;
  std::unique_ptr<Credentials> credentials_;
  std::shared_ptr<LocalCore> core_;
  std::unique_ptr<LocalHTTPServer> server_;
  std::thread httpThread_;
  std::thread coreThread_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> httpWork_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> coreWork_;
};

}  // namespace vocanta::testing
