#pragma once

#include <exception>
#include <string>

#include "http/local_failure.h"
#include "media/media_links.h"

namespace vocanta::media::testing {

// What `work` ends with, as one comparable line: "accepted", "STATUS message" for a
// LocalFailure, "cancelled" when it was stopped, "other: what" for anything else.
template <typename F>
std::string failureOf(F&& work) {
  try {
    work();
  } catch (const LocalFailure& failure) {
    return std::to_string(failure.status()) + " " + failure.message();
  } catch (const MediaCancelled&) {
    return "cancelled";
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "accepted";
}

}  // namespace vocanta::media::testing
