#include "client/service_http.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "client/service_owner.h"
#include "platform/curl/curl_easy.h"

namespace vocanta::client {
namespace {

// One request's handle, with the verdict on the connection it was about to use.
struct Exchange : curl::Easy {
  std::string untrusted;  // why nothing was sent; empty when the service was checked
};

// Runs once a connection is made and before a byte of the request goes out on it: the
// service's end must belong to this account.
int checkOwner(void* target, char*, char*, int servicePort, int localPort) {
  auto* exchange = static_cast<Exchange*>(target);
  if (auto reason =
          untrustedService(static_cast<uint16_t>(servicePort), static_cast<uint16_t>(localPort))) {
    exchange->untrusted = *reason;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Everything of a request except what decides its body and the answer's destination.
std::unique_ptr<Exchange> begin(uint16_t port, const std::string& origin, const std::string& token,
                                const std::string& path) {
  auto exchange = std::make_unique<Exchange>();
  exchange->aimAtService(port, path, origin);
  curl_easy_setopt(exchange->get(), CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(exchange->get(), CURLOPT_PREREQFUNCTION, checkOwner);
  curl_easy_setopt(exchange->get(), CURLOPT_PREREQDATA, exchange.get());
  if (!token.empty()) exchange->addHeader("Authorization: Bearer " + token);
  // The service reads the body straight away; no interim answer is needed.
  exchange->addHeader("Expect:");
  return exchange;
}

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Turns a failed transfer into the error the callers handle (the one place curl codes are
// read).
[[noreturn]] void fail(CURLcode code, const Exchange& exchange, uint16_t port) {
  if (!exchange.untrusted.empty()) throw UntrustedService(exchange.untrusted);
  if (exchange.ending(code, /*connectTimeoutUnreachable=*/true) == curl::Ending::unreachable) {
    throw ServiceUnreachable("no service answers on 127.0.0.1:" + std::to_string(port));
  }
  throw TransferFailed(exchange.detail(code));
}

struct StreamState {
  EventStreamReader reader;
  const std::function<bool(const ServerEvent&)>* onEvent = nullptr;
  const std::atomic<bool>* stop = nullptr;
  CURL* curl = nullptr;
  std::string refusal;
  bool done = false;
};

size_t streamWrite(char* data, size_t size, size_t count, void* target) {
  auto* state = static_cast<StreamState*>(target);
  long status = 0;
  curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    state->refusal.append(data, size * count);
    return size * count;
  }
  try {
    for (const ServerEvent& event : state->reader.feed(std::string_view(data, size * count))) {
      if (!(*state->onEvent)(event)) {
        state->done = true;
        return 0;
      }
    }
  } catch (const std::exception&) {
    return 0;
  }
  return size * count;
}

int streamProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<StreamState*>(target);
  return state->stop->load() ? 1 : 0;
}

}  // namespace

std::string errorMessage(const HttpAnswer& answer) {
  try {
    auto body = nlohmann::json::parse(answer.body);
    const auto& message = body.at("error").at("message");
    if (message.is_string()) return message.get<std::string>();
  } catch (const std::exception&) {
  }
  return "the service answered HTTP " + std::to_string(answer.status);
}

ServiceHttp::ServiceHttp(uint16_t port, std::string origin)
    : port_(port), origin_(std::move(origin)) {}

HttpAnswer ServiceHttp::request(const std::string& method, const std::string& path,
                                const std::string& body,
                                const std::map<std::string, std::string>& headers,
                                const std::string& contentType) const {
  auto exchange = begin(port_, origin_, token_, path);
  CURL* c = exchange->get();
  for (const auto& [name, value] : headers) exchange->addHeader(name + ": " + value);
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    exchange->addHeader("Content-Type: " + contentType);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (method != "GET" && method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  HttpAnswer answer;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (CURLcode code = exchange->perform(); code != CURLE_OK) fail(code, *exchange, port_);
  answer.status = exchange->responseStatus();
  return answer;
}

long ServiceHttp::follow(const std::string& path,
                         const std::function<bool(const ServerEvent&)>& onEvent,
                         const std::atomic<bool>& stop, std::string& refusalBody) const {
  auto exchange = begin(port_, origin_, token_, path);
  CURL* c = exchange->get();
  StreamState state;
  state.onEvent = &onEvent;
  state.stop = &stop;
  state.curl = c;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, streamWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, streamProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  // A keepalive comes every 15 seconds; three missed ones mean the service is gone.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 50L);
  CURLcode code = exchange->perform();
  const long status = exchange->responseStatus();
  if (!exchange->untrusted.empty()) fail(code, *exchange, port_);
  if (state.done || (code == CURLE_ABORTED_BY_CALLBACK && stop.load())) return status;
  if (code != CURLE_OK) fail(code, *exchange, port_);
  refusalBody = state.refusal;
  return status;
}

}  // namespace vocanta::client
