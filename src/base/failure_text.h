#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vocanta {

// How an error becomes the text a user reads (an answer's message, a note's or the model's
// error). A LocalFailure carries its own message; every other error is worded by `generic`.
enum class FailureWording {
  // The LocalFailure's message, else `generic`.
  messageOrGeneric,
  // The LocalFailure's message, else `generic` followed by the error's what().
  messageOrDescribed,
  // `generic` followed by the LocalFailure's message or the error's what() ("unknown error"
  // when the error is not a std::exception).
  genericThenDescribed,
};

// The one place that turns a caught exception into a user's text. Bytes that are not UTF-8 (a
// path, a server's words) are replaced, so that the text can always be stored and sent.
std::string failureText(std::exception_ptr error, std::string_view generic,
                        FailureWording wording = FailureWording::messageOrGeneric);

}  // namespace vocanta
