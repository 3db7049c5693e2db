#include "platform/curl/curl_easy.h"

#include <mutex>
#include <new>

#include "base/product.h"

namespace vocanta::curl {

void Easy::Cleanup::operator()(CURL* handle) const { curl_easy_cleanup(handle); }
void Easy::FreeList::operator()(curl_slist* list) const { curl_slist_free_all(list); }

Easy::Easy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_.reset(curl_easy_init());
  if (!handle_) throw std::bad_alloc();
  setDefaults();
}

Easy::~Easy() = default;

void Easy::setDefaults() {
  curl_easy_setopt(handle_.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_.get(), CURLOPT_ERRORBUFFER, error_);
}

void Easy::addHeader(const std::string& line) {
  curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)headers_.release();
  headers_.reset(grown);
  curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, grown);
}

void Easy::reset() {
  curl_easy_reset(handle_.get());
  headers_.reset();
  setDefaults();
}

void Easy::aimAtService(uint16_t port, const std::string& path, const std::string& origin) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(handle_.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle_.get(), CURLOPT_NOPROXY, "*");
  addHeader("Origin: " + origin);
  addHeader(std::string(product::kLocalClientHeader) + ": 1");
}

CURLcode Easy::perform() {
  error_[0] = '\0';
  return curl_easy_perform(handle_.get());
}

long Easy::responseStatus() const {
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool Easy::connected() const {
  curl_off_t connect = 0;
  return curl_easy_getinfo(handle_.get(), CURLINFO_CONNECT_TIME_T, &connect) == CURLE_OK &&
         connect > 0;
}

Ending Easy::ending(CURLcode code, bool connectTimeoutUnreachable) const {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      return Ending::stopped;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Ending::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return connectTimeoutUnreachable && !connected() ? Ending::unreachable : Ending::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return Ending::brokeOff;
    default:
      return Ending::failed;
  }
}

std::string Easy::detail(CURLcode code) const {
  return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(code));
}

}  // namespace vocanta::curl
