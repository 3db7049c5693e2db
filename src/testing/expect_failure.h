#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/local_failure.h"

namespace vocanta::testing {

// Expects `call` to throw the LocalFailure with this status and message.
inline void expectFailure(const std::function<void()>& call, int status,
                          const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no failure, expected " << message;
  } catch (const LocalFailure& failure) {
    EXPECT_EQ(failure.status(), status);
    EXPECT_EQ(failure.message(), message);
  }
}

}  // namespace vocanta::testing
