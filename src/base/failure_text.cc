/*
 * Rethrows a held exception so that the catch clauses can tell its type, words it as `wording`
 * asks, and repairs the text where it is not valid UTF-8.
 */
#include "base/failure_text.h"

#include "base/local_failure.h"
#include "base/text.h"

namespace vocanta {

std::string failureText(std::exception_ptr error, std::string_view generic,
                        FailureWording wording) {
  std::string text;
  try {
    // std::rethrow_exception must not be given a null pointer.
    if (!error) return std::string(generic);
    std::rethrow_exception(error);
  } catch (const LocalFailure& local) {
    // An ApiFailure is worded here too, by its message alone, without param or code.
    text = wording == FailureWording::genericThenDescribed ? std::string(generic) + local.message()
                                                           : local.message();
  } catch (const std::exception& other) {
    text = std::string(generic);
    if (wording != FailureWording::messageOrGeneric) text += other.what();
  } catch (...) {
    text = std::string(generic);
    if (wording == FailureWording::genericThenDescribed) text += "unknown error";
  }
  return text::isValidUtf8(text) ? text : text::repairedUtf8(text);
}

}  // namespace vocanta
