#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/local_failure.h"

// EXPECT_LOCAL_FAILURE(statement, status, message): the statement throws LocalFailure with
// exactly that status and message.
#define EXPECT_LOCAL_FAILURE(statement, expectedStatus, expectedMessage)          \
  do {                                                                            \
    try {                                                                         \
      statement;                                                                  \
      ADD_FAILURE() << "no failure from " #statement;                             \
    } catch (const ::vocanta::LocalFailure& failure__) {                          \
      EXPECT_EQ(failure__.status(), (expectedStatus)) << #statement;              \
      EXPECT_EQ(failure__.message(), std::string(expectedMessage)) << #statement; \
    }                                                                             \
  } while (0)
