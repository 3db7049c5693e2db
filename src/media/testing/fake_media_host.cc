#include "media/testing/fake_media_host.h"

#include <algorithm>
#include <string_view>
#include <thread>

namespace vocanta::media::testing {

using vocanta::testing::FakeHttpServer;

FakeMediaHost::FakeMediaHost(uint16_t port)
    : server_([this](const FakeHttpServer::Request& request, int fd) { serve(request, fd); },
              FakeHttpServer::Close::after_client) {
  server_.listenEverywhere(port);
  server_.start();
}

FakeMediaHost::~FakeMediaHost() { server_.stop(); }

void FakeMediaHost::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void FakeMediaHost::redirect(const std::string& path, const std::string& location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", location}};
  reply.body = "moved";
  set(path, std::move(reply));
}

std::vector<FakeMediaHost::Request> FakeMediaHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeMediaHost::contacted(const std::string& address) const {
  return server_.contacted(address);
}

void FakeMediaHost::serve(const FakeHttpServer::Request& received, int fd) {
  const Request request{received.method, received.target, received.headers, received.localAddress};
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = replies_.find(request.target);
    if (it != replies_.end()) {
      reply = it->second;
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  const int64_t length =
      reply.generatedBytes >= 0 ? reply.generatedBytes : static_cast<int64_t>(reply.body.size());
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    FakeHttpServer::reason(reply.status) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.announceLength) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "\r\n";
  bool ok = FakeHttpServer::sendAll(fd, out);
  if (!ok || request.method == "HEAD") return;
  if (reply.generatedBytes < 0) {
    FakeHttpServer::sendAll(fd, reply.body);
    return;
  }
  static const std::string pattern = [] {
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    return bytes;
  }();
  const size_t step = reply.pace.count() > 0 ? 65536 : pattern.size();
  for (int64_t sent = 0; ok && sent < length;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(step, length - sent));
    ok = FakeHttpServer::sendAll(fd, std::string_view(pattern.data(), n));
    sent += static_cast<int64_t>(n);
    if (reply.pace.count() > 0) std::this_thread::sleep_for(reply.pace);
  }
}

}  // namespace vocanta::media::testing
