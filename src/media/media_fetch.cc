#include "media/media_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <set>

#include "base/local_failure.h"
#include "base/product.h"
#include "base/text.h"
#include "media/link_destination.h"
#include "platform/curl/curl_easy.h"
#include "platform/curl/response_head.h"
#include "platform/os/files.h"

namespace vocanta {

namespace {

constexpr const char* kTooLarge = "媒体文件超过大小上限。";
constexpr const char* kRefused = "媒体来源拒绝访问或链接已失效。";
constexpr const char* kTooManyRedirects = "媒体链接跳转过多。";
constexpr const char* kEmpty = "媒体来源返回了空文件。";

// A connected transfer that receives nothing for this long has stalled and fails.
constexpr auto kIdle = std::chrono::seconds(30);
// Connecting (name already resolved) may take this long.
constexpr long kConnectSeconds = 60;
constexpr auto kWholeResource = std::chrono::seconds(1800);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr int kPollMilliseconds = 100;
constexpr long kBufferBytes = 512 * 1024;

using Clock = std::chrono::steady_clock;

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

// The Content-Type's type and subtype, lower case, without parameters.
std::string mimeTypeOf(std::string_view value) {
  return text::asciiLower(trimmed(value.substr(0, value.find(';'))));
}

std::string numericAddress(const sockaddr* address, socklen_t length) {
  char text[1025];
  if (::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return text;
}

// Everything one request shares across its hops: the body, the file and the progress clock.
struct Transfer {
  const MediaFetch::Request* request = nullptr;
  int fd = -1;
  std::string data;
  int64_t received = 0;
  std::optional<Clock::time_point> lastProgress;  // none until the first report
};

// One hop: its answer's head and the addresses its connection may use.
struct Hop {
  Transfer* transfer = nullptr;
  CURL* curl = nullptr;
  std::set<std::string> allowed;
  long status = 0;
  std::optional<int64_t> contentLength;
  std::string contentType;
  bool accepted = false;
  bool redirect = false;
  std::string base;      // this hop's URL, for relative redirect targets
  std::string location;  // the Location header as sent
  std::string target;    // absolute redirect target, "" when there is none
  int64_t expected = 0;
  std::exception_ptr failure;
  std::chrono::steady_clock::time_point lastArrival;  // of a header or body byte

  size_t fail(std::exception_ptr error) {
    if (!failure) failure = std::move(error);
    return 0;  // aborts the transfer
  }

  // The head of one answer is complete: accept it, note a redirect, or refuse it.
  size_t headDone() {
    if (status >= 100 && status < 200) return 1;
    if (isRedirect(status)) {
      redirect = true;
      if (!location.empty()) target = MediaLinks::resolveReference(base, location).value_or("");
      return 0;  // the body of a redirect is never read
    }
    if (status < 200 || status > 299) {
      return fail(std::make_exception_ptr(LocalFailure(422, kRefused)));
    }
    accepted = true;
    expected = contentLength.value_or(0) > 0 ? *contentLength : 0;
    if (!transfer->request->head && transfer->request->maximum < expected) {
      return fail(std::make_exception_ptr(LocalFailure(413, kTooLarge)));
    }
    return 1;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    hop->lastArrival = std::chrono::steady_clock::now();
    const size_t length = size * count;
    const curl::HeadLine line = curl::parseHeadLine(std::string_view(data, length));
    switch (line.kind) {
      case curl::HeadLine::Kind::status:
        hop->contentLength.reset();
        hop->contentType.clear();
        hop->location.clear();
        hop->status = line.status;
        return length;
      case curl::HeadLine::Kind::end:
        return hop->headDone() ? length : 0;
      case curl::HeadLine::Kind::field:
        break;
      case curl::HeadLine::Kind::other:
        return length;
    }
    if (line.name == "content-length") {
      std::optional<uint64_t> parsed = curl::parseByteCount(line.value);
      if (parsed && *parsed <= static_cast<uint64_t>(INT64_MAX)) {
        hop->contentLength = static_cast<int64_t>(*parsed);
      }
    } else if (line.name == "content-type") {
      hop->contentType = mimeTypeOf(line.value);
    } else if (line.name == "location") {
      hop->location = line.value;
    }
    return length;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    hop->lastArrival = std::chrono::steady_clock::now();
    const size_t length = size * count;
    if (!hop->accepted) return 0;
    Transfer& transfer = *hop->transfer;
    transfer.received += static_cast<int64_t>(length);
    if (transfer.received > transfer.request->maximum) {
      return hop->fail(std::make_exception_ptr(LocalFailure(413, kTooLarge)));
    }
    if (transfer.fd >= 0) {
      try {
        os::writeAll(transfer.fd, {data, length}, "write media file");
      } catch (...) {
        return hop->fail(std::current_exception());
      }
    } else {
      transfer.data.append(data, length);
    }
    const Clock::time_point now = Clock::now();
    if (transfer.request->progress &&
        (!transfer.lastProgress || now - *transfer.lastProgress >= kProgressInterval)) {
      transfer.lastProgress = now;
      double fraction = 0;
      if (hop->expected >= 1) {
        fraction = std::min(
            static_cast<double>(transfer.received) / static_cast<double>(hop->expected), 0.99);
      }
      transfer.request->progress(fraction);
    }
    return length;
  }

  // Connections go only to an address checked for this hop.
  static curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* hop = static_cast<Hop*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    std::string text = numericAddress(&address->addr, address->addrlen);
    if (text.empty() || !hop->allowed.count(text)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

// "host:port:address,address", IPv6 addresses in brackets.
std::string pinnedEntry(const MediaUrl& url, const std::vector<std::string>& addresses) {
  std::string entry = url.host + ":" + std::to_string(url.port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ',';
    bool v6 = addresses[i].find(':') != std::string::npos;
    entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

// Runs one hop to its end. Returns the curl result; callbacks' failures are left in `hop`.
CURLcode perform(curl::Easy& easy, Hop& hop, const MediaUrl& url,
                 const std::vector<std::string>& addresses, Clock::time_point deadline,
                 const std::stop_token& stop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw std::bad_alloc();
  CURL* c = easy.get();
  hop.curl = c;
  std::unique_ptr<curl_slist, ListDeleter> pinned(
      curl_slist_append(nullptr, pinnedEntry(url, addresses).c_str()));
  if (!pinned) throw std::bad_alloc();
  const long remaining = std::max<long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());

  curl_easy_setopt(c, CURLOPT_URL, url.absolute.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Hop::onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy: it would pick the address
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_USERAGENT, product::kUserAgent);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, remaining);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Hop::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  if (hop.transfer->request->head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);

  curl_multi_add_handle(multi.get(), c);
  // Cancellation wakes the poll at once.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
  int running = 1;
  const Clock::time_point started = Clock::now();
  hop.lastArrival = started;
  while (running) {
    if (stop.stop_requested()) {
      curl_multi_remove_handle(multi.get(), c);
      throw MediaCancelled();
    }
    // Idle since the connection was made or since the last byte arrived, whichever is later.
    curl_off_t connected = 0;
    if (curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0) {
      const Clock::time_point since =
          std::max(hop.lastArrival, started + std::chrono::microseconds(connected));
      if (Clock::now() - since > kIdle) {
        curl_multi_remove_handle(multi.get(), c);
        throw MediaTransportError("media request stalled: nothing arrived for 30 seconds");
      }
    }
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running) curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr);
  }
  CURLcode result = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == c) result = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), c);
  if (stop.stop_requested()) throw MediaCancelled();
  return result;
}

}  // namespace

MediaFetch::Result MediaFetch::get(const MediaUrl& url, const Request& request,
                                   std::stop_token stop) {
  Transfer transfer;
  transfer.request = &request;
  int fd = -1;
  if (request.file) {
    ::unlink(request.file->c_str());
    fd = ::open(request.file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw os::systemError(errno, "create " + request.file->string());
  }
  os::UniqueFd file(fd);
  transfer.fd = fd;

  const Clock::time_point deadline = Clock::now() + kWholeResource;
  MediaUrl current = url;
  int redirects = 0;
  while (true) {
    if (stop.stop_requested()) throw MediaCancelled();
    const std::vector<std::string> addresses = MediaLinks::destinationAddresses(current);
    Hop hop;
    hop.transfer = &transfer;
    hop.base = current.absolute;
    hop.allowed.insert(addresses.begin(), addresses.end());
    curl::Easy easy;
    CURLcode code = perform(easy, hop, current, addresses, deadline, stop);
    if (hop.failure) std::rethrow_exception(hop.failure);
    if (hop.redirect) {
      ++redirects;
      if (redirects > kMaxRedirects || hop.target.empty()) {
        throw LocalFailure(422, kTooManyRedirects);
      }
      current = MediaLinks::url(hop.target);
      continue;
    }
    if (code != CURLE_OK) {
      throw MediaTransportError("media request failed: " + easy.detail(code));
    }
    if (!hop.accepted) throw LocalFailure(422, kEmpty);
    Result result;
    result.response.status = hop.status;
    result.response.url = current;
    result.response.mimeType = hop.contentType;
    result.response.expected = hop.expected;
    if (!request.head && transfer.received < 1) throw LocalFailure(422, kEmpty);
    result.data = std::move(transfer.data);
    result.file = request.file;
    // The partial file's close error does not change the outcome.
    ::close(file.release());
    return result;
  }
}

}  // namespace vocanta
