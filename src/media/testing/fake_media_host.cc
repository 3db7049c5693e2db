#include "media/testing/fake_media_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace vocanta::media::testing {

namespace {

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Status";
  }
}

std::string localAddressOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "";
  }
  std::string result(text);
  if (result.rfind("::ffff:", 0) == 0) result = result.substr(7);
  return result;
}

}  // namespace

FakeMediaHost::FakeMediaHost(uint16_t port) {
  int on = 1, off = 0;
  listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bound = -1;
  if (listener_ >= 0) {
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (bound != 0) ::close(listener_);
  }
  if (bound != 0) {
    // Without IPv6: every IPv4 address.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("fake media host: socket");
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("fake media host: bind: ") + std::strerror(errno));
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("fake media host: pipe");
  wakeRead_ = pipe[0];
  wakeWrite_ = pipe[1];
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeMediaHost::~FakeMediaHost() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  acceptThread_.join();
  for (std::thread& thread : threads_) thread.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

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
  std::lock_guard lock(mutex_);
  return contacted_.count(address) > 0;
}

void FakeMediaHost::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    contacted_.insert(localAddressOf(fd));
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeMediaHost::serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  Request request;
  request.localAddress = localAddressOf(fd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t space = first.find(' ');
  size_t second = first.find(' ', space + 1);
  if (space != std::string::npos && second != std::string::npos) {
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, second - space - 1);
  }
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = vocanta::text::asciiLower(line.substr(0, colon));
      size_t value = line.find_first_not_of(' ', colon + 1);
      request.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    at = end + 2;
  }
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
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                    "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.announceLength) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "\r\n";
  bool ok = sendAll(fd, out.data(), out.size());
  if (ok && request.method != "HEAD") {
    if (reply.generatedBytes < 0) {
      ok = sendAll(fd, reply.body.data(), reply.body.size());
    } else {
      static const std::string pattern = [] {
        std::string bytes(1 << 20, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
        return bytes;
      }();
      const size_t step = reply.pace.count() > 0 ? 65536 : pattern.size();
      for (int64_t sent = 0; ok && sent < length;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(step, length - sent));
        ok = sendAll(fd, pattern.data(), n);
        sent += static_cast<int64_t>(n);
        if (reply.pace.count() > 0) std::this_thread::sleep_for(reply.pace);
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the close.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace vocanta::media::testing
