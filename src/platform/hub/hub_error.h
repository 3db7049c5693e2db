#pragma once

#include <stdexcept>
#include <string>

namespace vocanta::hub {

// A failure talking to the model hub: transport errors, refused answers, listings or files
// that do not match what the hub announced. `httpStatus` is the hub's answer when there was
// one, else 0. The message is meant to be shown to the user after a fixed prefix.
class HubError : public std::runtime_error {
 public:
  explicit HubError(const std::string& message, long httpStatus = 0)
      : std::runtime_error(message), httpStatus_(httpStatus) {}
  long httpStatus() const { return httpStatus_; }

 private:
  long httpStatus_;
};

// Thrown when work stops because its stop token was triggered.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

}  // namespace vocanta::hub
