#include "client/session.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/local_port.h"
#include "client/client_files.h"
#include "client/service_start.h"
#include "client/service_stop.h"
#include "client/user_language.h"

namespace vocanta::client {
namespace {

constexpr auto kStartWait = std::chrono::seconds(60);

}  // namespace

bool serviceAnswers(const ServiceHttp& http) {
  try {
    http.request("GET", "/v1/status");
    return true;
  } catch (const ServiceUnreachable&) {
    return false;
  }
}

std::atomic<bool>& interrupted() {
  static std::atomic<bool> flag{false};
  return flag;
}

Session Session::connect(bool mayStart, ProgressLine& progress) {
  const uint16_t port = localPort();
  const auto folder = applicationFolder();
  Session session(ServiceHttp(port, pageOrigin(folder)));
  if (!serviceAnswers(session.http_)) {
    if (!mayStart) {
      throw ClientFailure("No Vocanta service answers on 127.0.0.1:" + std::to_string(port) +
                          "; start it (or run without --no-start).");
    }
    if (!folder) {
      throw ClientFailure("No Vocanta service answers on 127.0.0.1:" + std::to_string(port) +
                          ", and no application folder was found to start it from.");
    }
    pid_t pid;
    try {
      pid = startService(*folder);
    } catch (const std::exception& e) {
      throw ClientFailure(std::string("The Vocanta service could not be started: ") + e.what());
    }
    progress.message("Started the Vocanta service in the background (process " +
                     std::to_string(pid) + ", port " + std::to_string(port) +
                     "); `vocanta stop` ends it.");
    rememberStartedService(port, pid, serviceProgram(*folder));
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!serviceAnswers(session.http_)) {
      if (interrupted() || std::chrono::steady_clock::now() > deadline) {
        throw ClientFailure("The Vocanta service was started but does not answer on 127.0.0.1:" +
                            std::to_string(port) + ".");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (auto token = storedToken(port)) session.http_.setToken(*token);
  return session;
}

void Session::pair() {
  HttpAnswer answer = http_.request("POST", "/v1/pair", R"({"connect":true})");
  if (answer.status != 200) {
    std::string message = forUser(errorMessage(answer));
    if (answer.status == 403) {
      message +=
          " (the service refuses new connections; a service started with --headless "
          "cannot be paired: start it without --headless)";
    }
    throw ClientFailure("Pairing with the service failed: " + message);
  }
  std::string token;
  try {
    token = nlohmann::json::parse(answer.body).at("token").get<std::string>();
  } catch (const std::exception&) {
    throw ClientFailure("Pairing with the service failed: no token in its answer.");
  }
  http_.setToken(token);
  try {
    storeToken(http_.port(), token);
  } catch (const std::exception& e) {
    throw ClientFailure(std::string("The pairing could not be kept in ") + configFolder().string() +
                        ": " + e.what());
  }
}

HttpAnswer Session::call(const std::string& method, const std::string& path,
                         const std::string& body, const std::map<std::string, std::string>& headers,
                         const std::string& contentType) {
  if (http_.token().empty()) pair();
  HttpAnswer answer = http_.request(method, path, body, headers, contentType);
  if (answer.status == 401) {
    http_.setToken("");
    pair();
    answer = http_.request(method, path, body, headers, contentType);
  }
  return answer;
}

nlohmann::json Session::callJson(const std::string& method, const std::string& path,
                                 const std::string& body) {
  HttpAnswer answer = call(method, path, body);
  if (answer.status < 200 || answer.status > 202)
    throw Refusal(answer.status, errorMessage(answer));
  try {
    return nlohmann::json::parse(answer.body);
  } catch (const std::exception&) {
    throw ClientFailure("The service's answer to " + method + " " + path + " is not JSON.");
  }
}

nlohmann::json Session::status() {
  HttpAnswer answer = http_.request("GET", "/v1/status");
  if (answer.status != 200) throw Refusal(answer.status, errorMessage(answer));
  return nlohmann::json::parse(answer.body);
}

bool Session::followNote(const std::string& id,
                         const std::function<bool(const nlohmann::json&)>& onNote) {
  if (http_.token().empty()) pair();
  bool stopped = false;
  auto onEvent = [&](const ServerEvent& event) {
    if (event.name != "note") return true;
    nlohmann::json note = nlohmann::json::parse(event.data, nullptr, false);
    if (note.is_discarded()) return true;
    if (!onNote(note)) {
      stopped = true;
      return false;
    }
    return true;
  };
  for (int attempt = 0;; ++attempt) {
    std::string refusal;
    long status = http_.follow("/v1/notes/" + id + "/stream", onEvent, interrupted(), refusal);
    if (status == 401 && attempt == 0) {
      http_.setToken("");
      pair();
      continue;
    }
    if (status != 200) throw Refusal(status, errorMessage({status, refusal}));
    return stopped;
  }
}

}  // namespace vocanta::client
