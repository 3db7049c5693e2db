#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/progress.h"
#include "client/service_http.h"

// A paired connection to the service on this machine: the port from QUENLO_LOCAL_PORT (or the
// default), the service started when none answers (unless told not to), and the token kept
// from an earlier pairing, paired afresh when the service refuses it.
namespace vocanta::client {

// Set by the interrupt handler; long waits and transfers give up when it is set.
std::atomic<bool>& interrupted();

// A failure the client explains to the person in one message (what went wrong, what to do).
class ClientFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the service answers on its port (after the owner check). Throws UntrustedService.
bool serviceAnswers(const ServiceHttp& http);

class Session {
 public:
  // Connects. With `mayStart`, a missing service is started from the application folder and
  // awaited (one line on `progress` says so). Throws ClientFailure.
  static Session connect(bool mayStart, ProgressLine& progress);

  const ServiceHttp& http() const { return http_; }

  // A request with the token; pairs first when none is kept, and once more when the service
  // refuses the token (401). Transport failures are thrown (ServiceUnreachable,
  // TransferFailed).
  HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& contentType = "application/json");
  // `call`, then the answer's JSON; any status other than 200, 201 or 202 throws Refusal.
  nlohmann::json callJson(const std::string& method, const std::string& path,
                          const std::string& body = "");
  nlohmann::json status();

  // Follows a note's event stream (see ServiceHttp::follow), pairing again on 401. Returns
  // false when the stream ended without `onNote` asking to stop.
  bool followNote(const std::string& id, const std::function<bool(const nlohmann::json&)>& onNote);

 private:
  explicit Session(ServiceHttp http) : http_(std::move(http)) {}
  void pair();

  ServiceHttp http_;
};

}  // namespace vocanta::client
