/*
 * Builds the answers of the service and the text of their heads. Endpoints wrap a value with
 * LocalResponse::json, failures pass through errorResponse, and the connection then calls
 * responseHead on the result just before writing. The body itself is not part of the head:
 * responseHead only reads which kind of answer it has, to choose the length line.
 */
#include "http/response.h"

#include "base/api_failure.h"
#include "base/failure_text.h"
#include "base/local_failure.h"

namespace vocanta {

LocalResponse LocalResponse::json(const nlohmann::json& value, int status) {
  LocalResponse response;
  response.status = status;
  // dump throws when a string in the value is not valid UTF-8; here the exception goes on to the
  // caller, whereas errorResponse catches it.
  response.body = value.dump();
  response.contentType = "application/json";
  return response;
}

namespace {

// OpenAI's error object: a type by the kind of status, the field at fault and a code where
// the failure names them (null otherwise).
nlohmann::json openaiError(int status, const std::string& message, const nlohmann::json& param,
                           const nlohmann::json& code) {
  const char* type = status >= 500 ? "server_error" : "invalid_request_error";
  return {{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
}

}  // namespace

LocalResponse errorResponse(std::exception_ptr error, ErrorShape shape) {
  // These defaults stay for a null error and for exceptions of other types, which end in the empty
  // handler below.
  int status = 500;
  nlohmann::json param = nullptr;
  nlohmann::json code = nullptr;
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr; the handlers then pick out
    // what each type carries.
    if (error) std::rethrow_exception(error);
  } catch (const ApiFailure& failure) {
    status = failure.status();
    if (failure.param()) param = *failure.param();
    if (failure.code()) code = *failure.code();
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
        shape == ErrorShape::openai
            ? openaiError(status, message, param, code).dump()
            : nlohmann::json{{"error", {{"code", "local_error"}, {"message", message}}}}.dump();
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
    // A file answer leaves its body empty, so its length comes from the byte range: fileLength 500
    // announces 500 bytes, whatever the size of the whole file.
    int64_t length =
        response.file ? response.fileLength : static_cast<int64_t>(response.body.size());
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "Content-Type: " + response.contentType + "\r\n";
  // An event stream has no Content-Length, so the close of the connection is what marks its end
  // for the client.
  head += "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (allowedOrigin) {
    head += "Access-Control-Allow-Origin: " + *allowedOrigin + "\r\n";
    // The allowed origin is repeated from the request, so the answer differs from one origin to
    // another.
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
