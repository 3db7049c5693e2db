#include "core/testing/in_process_service.h"

#include <asio/executor_work_guard.hpp>

#include "testing/testing.h"

namespace vocanta::testing {

InProcessService::InProcessService(Options options)
    : workers_(std::make_unique<asio::thread_pool>(options.workerThreads)) {
  port_ = freePort();
  credentials_ = std::make_unique<Credentials>(
      std::set<std::string>{"http://localhost:14000", "http://127.0.0.1:14000"},
      options.core.root / "approved-connections.json", port_);
  core_ = LocalCore::create(coreContext_, *workers_, *credentials_, options.core);
  server_ =
      std::make_unique<LocalHTTPServer>(httpContext_, *credentials_, options.core.root, *core_,
                                        port_, options.server, [](std::error_code) {});
  httpWork_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      httpContext_.get_executor());
  coreWork_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      coreContext_.get_executor());
  httpThread_ = std::thread([this] { httpContext_.run(); });
  coreThread_ = std::thread([this] { coreContext_.run(); });
}

InProcessService::~InProcessService() {
  server_.reset();
  httpWork_.reset();
  coreWork_.reset();
  httpContext_.stop();
  coreContext_.stop();
  if (httpThread_.joinable()) httpThread_.join();
  if (coreThread_.joinable()) coreThread_.join();
  workers_->stop();
  workers_->join();
  core_->stopNetworkWaits();
  httpContext_.dropHandlers();
  coreContext_.dropHandlers();
}

std::string InProcessService::pair() { return pairWith(port_); }

}  // namespace vocanta::testing
