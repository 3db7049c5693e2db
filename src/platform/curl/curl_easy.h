#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vocanta::curl {

// How a transfer ended when it did not succeed, in the terms callers tell users about.
enum class Ending {
  stopped,      // one of our callbacks asked to stop
  unreachable,  // no connection: the name did not resolve, or nobody answered on the port
  timedOut,     // a time limit passed: connecting, the whole transfer, or the low-speed limit
  brokeOff,     // the connection ended in the middle of the exchange
  failed,       // anything else
};

// A libcurl easy handle of its own, with the request headers it sends and the error text of
// its last transfer. The library is started once per process before the first handle.
// Every handle sends no signals (it runs on worker threads) and records libcurl's error text.
// Not thread-safe: one transfer at a time. Neither copied nor moved (libcurl keeps pointers
// to the error buffer and the header list).
class Easy {
 public:
  Easy();  // throws std::bad_alloc when libcurl cannot make a handle
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return handle_.get(); }

  // Adds the header line "Name: value" ("Name:" removes one libcurl would send) to what the
  // next transfer sends. Throws std::bad_alloc.
  void addHeader(const std::string& line);

  // Forgets every option and header of the last transfer, keeping the connection cache.
  void reset();

  // Aims the handle at the service on this machine as a local client of `origin` speaks to
  // it: plain http to 127.0.0.1:`port` and `path`, never through a proxy, with the Origin
  // and the local client headers.
  void aimAtService(uint16_t port, const std::string& path, const std::string& origin);

  // Runs the transfer with the options set (curl_easy_perform).
  CURLcode perform();

  long responseStatus() const;
  // Whether the last transfer got as far as a connection.
  bool connected() const;

  // How a transfer that returned `code` ended; a time limit before any connection counts as
  // `unreachable` when `connectTimeoutUnreachable`.
  Ending ending(CURLcode code, bool connectTimeoutUnreachable = false) const;
  // libcurl's own text for the last transfer when it wrote one, else the code's text.
  std::string detail(CURLcode code) const;

 private:
  struct Cleanup {
    void operator()(CURL* handle) const;
  };
  struct FreeList {
    void operator()(curl_slist* list) const;
  };
  void setDefaults();

  // Declared before the handle, so that the handle goes first.
  std::unique_ptr<curl_slist, FreeList> headers_;
  char error_[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, Cleanup> handle_;
};

}  // namespace vocanta::curl
