#include "http/response.h"

#include "base/failure_text.h"
#include "base/local_failure.h"

namespace vocanta {

LocalResponse LocalResponse::json(const nlohmann::json& value, int status) {
  LocalResponse response;
  response.status = status;
  response.body = value.dump();
  response.contentType = "application/json";
  return response;
}

LocalResponse errorResponse(std::exception_ptr error) {
  int status = 500;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const LocalFailure& failure) {
    status = failure.status();
  } catch (...) {
  }
  const std::string message =
      failureText(error, "Local operation failed; your recording is retained");
  LocalResponse response;
  response.status = status;
  response.contentType = "application/json";
  try {
    response.body =
        nlohmann::json{{"error", {{"code", "local_error"}, {"message", message}}}}.dump();
  } catch (...) {
    // A message that is not valid UTF-8 cannot be serialized.
    response.status = 500;
    response.body.clear();
  }
  return response;
}

std::string responseHead(const LocalResponse& response, const std::string* allowedOrigin) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Local\r\n";
  if (!response.events) {
    int64_t length =
        response.file ? response.fileLength : static_cast<int64_t>(response.body.size());
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "Content-Type: " + response.contentType + "\r\n";
  head += "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (allowedOrigin) {
    head += "Access-Control-Allow-Origin: " + *allowedOrigin + "\r\n";
    head += "Vary: Origin\r\n";
    head += "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n";
    head +=
        "Access-Control-Allow-Headers: Authorization, Content-Type, X-Quenlo-Local, "
        "X-Audio-Extension, X-Audio-Offset, X-Audio-Final\r\n";
    head += "Access-Control-Allow-Private-Network: true\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace vocanta
