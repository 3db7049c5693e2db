#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "client/event_stream.h"

// The service's loopback API as the web page speaks it, on libcurl: every request goes to
// 127.0.0.1 on the service port (so the Host header is the one the service expects) with the
// page's Origin, the local client header and, once paired, the bearer token. One request per
// connection, as the service answers.
namespace vocanta::client {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Nothing answers on the port (refused or timed out connecting).
class ServiceUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exchange broke off (the service went away mid-answer, a time-out, an interruption).
class TransferFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program on the port belongs to another account (or its owner is unknown): nothing was
// sent to it, and nothing may be.
class UntrustedService : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refusal of the service: its HTTP status and the message of its JSON error body.
class Refusal : public std::runtime_error {
 public:
  Refusal(long status, const std::string& message) : std::runtime_error(message), status(status) {}
  long status;
};

// The "message" of the service's JSON error body, or a short description of the answer.
std::string errorMessage(const HttpAnswer& answer);

class ServiceHttp {
 public:
  ServiceHttp(uint16_t port, std::string origin);

  uint16_t port() const { return port_; }
  const std::string& origin() const { return origin_; }
  void setToken(std::string token) { token_ = std::move(token); }
  const std::string& token() const { return token_; }

  // One request. `body` is sent for POST, PUT and PATCH (with `contentType`), and nothing at
  // all unless the service's socket belongs to this account. Throws ServiceUnreachable,
  // UntrustedService or TransferFailed; any HTTP status is an answer.
  HttpAnswer request(const std::string& method, const std::string& path,
                     const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {},
                     const std::string& contentType = "application/json") const;

  // GET `path` as an event stream: `onEvent` runs for every event, in order, until it returns
  // false, the service ends the stream, or `stop` becomes true. Returns the HTTP status (for a
  // refusal the body is in `refusalBody`). Throws ServiceUnreachable, UntrustedService or
  // TransferFailed (also when the service stays silent for longer than three keepalive
  // intervals).
  long follow(const std::string& path, const std::function<bool(const ServerEvent&)>& onEvent,
              const std::atomic<bool>& stop, std::string& refusalBody) const;

 private:
  uint16_t port_;
  std::string origin_;
  std::string token_;
};

}  // namespace vocanta::client
