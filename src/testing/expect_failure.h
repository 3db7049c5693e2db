#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "base/local_failure.h"

namespace vocanta::testing {

// What `call` ends with, as one comparable line: "accepted" when it returns, "STATUS message"
// for a LocalFailure, "other: what" for any other exception.
inline std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const LocalFailure& failure) {
    return std::to_string(failure.status()) + " " + failure.message();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "accepted";
}

// Expects `call` to throw the LocalFailure with this status and message.
inline void expectFailure(const std::function<void()>& call, int status,
                          const std::string& message) {
  EXPECT_EQ(failureOf(call), std::to_string(status) + " " + message);
}

}  // namespace vocanta::testing
