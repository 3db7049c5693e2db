#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/local_failure.h"

namespace vocanta {

// A LocalFailure of the OpenAI-compatible paths, which name the request field at fault and a
// machine-readable code in their error body. Elsewhere it is answered as any LocalFailure.
class ApiFailure : public LocalFailure {
 public:
  ApiFailure(int status, std::string message, std::optional<std::string> param = std::nullopt,
             std::optional<std::string> code = std::nullopt)
      : LocalFailure(status, std::move(message)),
        param_(std::move(param)),
        code_(std::move(code)) {}

  const std::optional<std::string>& param() const { return param_; }
  const std::optional<std::string>& code() const { return code_; }

 private:
  std::optional<std::string> param_;
  std::optional<std::string> code_;
};

}  // namespace vocanta
