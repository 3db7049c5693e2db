/*
 * Plays the part of a web host for tests from threads inside the test process. Each listener has
 * an accept thread, and each accepted connection gets a thread that reads one request head, lets
 * the handler answer it and closes the socket. These threads share the set of open sockets, the
 * thread list and the stopping flag under one mutex. Stopping sets the flag, shuts the open
 * sockets down, wakes the accept threads through a pipe and then joins everything. Listeners must
 * exist before the start, because the accept threads read their list without the lock.
 */
#include "testing/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace vocanta::testing {

namespace {

// Numeric address of the near end of the connection `fd`, without the port; empty when the system
// cannot tell it.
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

// The request line and header fields of `head` (up to the blank line).
FakeHttpServer::Request parseHead(const std::string& head) {
  FakeHttpServer::Request request;
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t space = first.find(' ');
  size_t second = first.find(' ', space + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  // With fewer than two spaces both fields stay empty.
  if (space != std::string::npos && second != std::string::npos) {
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, second - space - 1);
  }
  // `lineEnd` is tested before `at` is used, since adding 2 to npos wraps around to 1.
  for (size_t at = lineEnd + 2; lineEnd != std::string::npos && at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Blanks after the colon are skipped, and a value of blanks alone is stored as empty. A
      // repeated field keeps its last value.
      size_t value = line.find_first_not_of(' ', colon + 1);
      request.headers[text::asciiLower(line.substr(0, colon))] =
          value == std::string::npos ? "" : line.substr(value);
    }
    at = end + 2;
  }
  return request;
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler, Close close)
    : handler_(std::move(handler)), close_(close) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("fake HTTP server: pipe");
  wakeRead_ = pipe[0];
  wakeWrite_ = pipe[1];
}

FakeHttpServer::~FakeHttpServer() {
  // The threads must be joined before their listeners and the wake pipe are closed beneath them.
  stop();
  for (int fd : listeners_) ::close(fd);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

uint16_t FakeHttpServer::listenOnLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake HTTP server: socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("fake HTTP server: bind");
  }
  // The port was bound as 0, which lets the system choose one; the bound address tells which.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  listeners_.push_back(fd);
  return ntohs(address.sin_port);
}

void FakeHttpServer::listenEverywhere(uint16_t port) {
  int on = 1, off = 0;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Stays -1 when no IPv6 socket can be made, so that case and a failed bind both lead to the IPv4
  // attempt.
  int bound = -1;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (bound != 0) ::close(fd);
  }
  if (bound != 0) {
    // Without IPv6: every IPv4 address.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake HTTP server: socket");
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, 64) != 0) {
    // Copied before the close, which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("fake HTTP server: bind: " + reason);
  }
  listeners_.push_back(fd);
}

void FakeHttpServer::start() {
  for (size_t listener = 0; listener < listeners_.size(); ++listener) {
    acceptThreads_.emplace_back([this, listener] { acceptLoop(listener); });
  }
}

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Threads are joined once; a later call finds the flag set and returns at once.
    if (stopping_) return;
    stopping_ = true;
    // Ends a blocked recv or send in `serve`. The descriptors are left open here, because `serve`
    // closes its own.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Nobody reads this byte, so the pipe stays readable and one write wakes every accept thread.
  char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  // The accept threads go first: they alone add to `threads_`, so the list is final afterwards.
  for (std::thread& thread : acceptThreads_) thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it, since `serve` needs the mutex to finish.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

bool FakeHttpServer::contacted(const std::string& address) const {
  std::lock_guard lock(mutex_);
  return contacted_.count(address) > 0;
}

bool FakeHttpServer::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, bytes.data(), std::min<size_t>(bytes.size(), 65536), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* FakeHttpServer::reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void FakeHttpServer::acceptLoop(size_t listener) {
  while (true) {
    pollfd fds[2] = {{listeners_[listener], POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listener, so a connection still waiting at the stop is not accepted.
    if (fds[1].revents) return;
    int fd = ::accept4(listeners_[listener], nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    const std::string address = localAddressOf(fd);
    // Held to the end of the round, so the flag check and the registration are one step: either
    // `stop` finds this socket in `open_`, or this thread sees the flag and closes it.
    std::lock_guard lock(mutex_);
    contacted_.insert(address);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    threads_.emplace_back([this, fd, listener] { serve(fd, listener); });
  }
}

void FakeHttpServer::serve(int fd, size_t listener) {
  std::string head;
  char buffer[4096];
  size_t end;
  // Without a blank line the reading ends once 64 KiB have come; the handler is then not called.
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  if (end != std::string::npos) {
    // The added 2 keeps the line break of the last header field, without which `parseHead` would
    // drop that field.
    Request request = parseHead(head.substr(0, end + 2));
    request.localAddress = localAddressOf(fd);
    request.listener = listener;
    handler_(request, fd);
  }
  if (close_ == Close::after_client) {
    ::shutdown(fd, SHUT_WR);
    // Closing with unread input can reset the connection and cost the client the end of the
    // answer, so the rest is read away first.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard lock(mutex_);
  // Erased and closed under one lock, so `stop` cannot shut down a number that the system has
  // already given to another socket.
  open_.erase(fd);
  ::close(fd);
}

}  // namespace vocanta::testing
