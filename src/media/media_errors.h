#pragma once

#include <stdexcept>

namespace vocanta {

// Thrown by media work (fetch, downloader run, resolution) whose stop token was triggered.
class MediaCancelled : public std::runtime_error {
 public:
  MediaCancelled() : std::runtime_error("media work cancelled") {}
};

// A transport failure of a media request (connection, time-out, protocol). Not a
// LocalFailure: clients see the generic answer, import jobs their generic message.
class MediaTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vocanta
