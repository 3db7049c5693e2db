#pragma once

#include <stdexcept>
#include <string>

namespace vocanta {

// The error value thrown throughout the service to choose the answer a client sees: an HTTP
// status and a user-facing message. The response writer turns it into the JSON error body;
// any other exception becomes the generic 500 answer.
class LocalFailure : public std::runtime_error {
 public:
  LocalFailure(int status, std::string message)
      : std::runtime_error(message), status_(status), message_(std::move(message)) {}

  int status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  int status_;
  std::string message_;
};

}  // namespace vocanta
