#include "platform/hub/hub_http.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/product.h"
#include "platform/curl/response_head.h"
#include "platform/hub/hub_error.h"

namespace vocanta::hub {

namespace {

constexpr size_t kErrorBodyLimit = 512;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// State of one hop, shared with libcurl's callbacks.
struct HubHttp::Transfer {
  std::stop_token stop;
  BodyReceiver* receiver = nullptr;
  CURL* curl = nullptr;
  ResponseHead head;
  bool begun = false;
  std::string errorBody;
  std::exception_ptr failure;

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const curl::HeadLine line = curl::parseHeadLine(std::string_view(data, size * count));
    if (line.kind == curl::HeadLine::Kind::status) {
      // A new answer (after an interim 1xx): forget the previous one's headers, but keep what
      // the hub announced on an earlier hop.
      auto linkedSize = self->head.linkedSize;
      auto linkedEtag = self->head.linkedEtag;
      self->head = ResponseHead{};
      self->head.linkedSize = linkedSize;
      self->head.linkedEtag = linkedEtag;
      return size * count;
    }
    if (line.kind != curl::HeadLine::Kind::field) return size * count;
    const std::string& name = line.name;
    const std::string& value = line.value;
    if (name == "x-linked-size") {
      if (!self->head.linkedSize) self->head.linkedSize = parseByteCount(value);
    } else if (name == "x-linked-etag") {
      if (!self->head.linkedEtag) self->head.linkedEtag = bareEtag(value);
    } else if (name == "content-length") {
      self->head.contentLength = parseByteCount(value);
    } else if (name == "etag") {
      self->head.etag = bareEtag(value);
    } else if (name == "content-range") {
      self->head.contentRange = parseContentRange(value);
    } else if (name == "link") {
      self->head.nextPage = nextPageLink(value);
    }
    return size * count;
  }

  bool beginBody() {
    if (begun) return true;
    begun = true;
    head.status = status();
    try {
      receiver->begin(head);
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
    return true;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    long code = self->status();
    if (code < 200 || code >= 300) {
      if (code >= 400 && self->errorBody.size() < kErrorBodyLimit) {
        self->errorBody.append(data, std::min(bytes, kErrorBodyLimit - self->errorBody.size()));
      }
      return bytes;  // redirect and error bodies are not the caller's
    }
    if (!self->beginBody()) return 0;
    try {
      if (self->stop.stop_requested()) throw Cancelled();
      self->receiver->write(std::string_view(data, bytes));
    } catch (...) {
      self->failure = std::current_exception();
      return 0;
    }
    return bytes;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    return self->stop.stop_requested() ? 1 : 0;
  }
};

namespace {

// The one place where libcurl's result codes become errors.
[[noreturn]] void throwTransferFailure(const curl::Easy& curl, CURLcode code,
                                       const std::string& url, const std::stop_token& stop) {
  if (stop.stop_requested()) throw Cancelled();
  std::string where = " (" + withoutQuery(url) + ")";
  std::string reason = curl.detail(code);
  switch (curl.ending(code)) {
    case curl::Ending::timedOut:
      throw HubError("the model hub stopped sending data" + where);
    case curl::Ending::unreachable:
      throw HubError("cannot reach the model hub: " + reason + where);
    case curl::Ending::brokeOff:
      throw HubError("the connection to the model hub broke off: " + reason + where);
    default:
      throw HubError("model hub request failed: " + reason + where);
  }
}

}  // namespace

HubHttp::HubHttp(HubSettings settings, std::stop_token stop)
    : settings_(std::move(settings)), stop_(std::move(stop)) {
  while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') {
    settings_.endpoint.pop_back();
  }
  if (!urlOrigin(settings_.endpoint)) {
    throw HubError("invalid model hub address " + settings_.endpoint);
  }
  // A certificate file or folder that is named must be there: falling back to others would
  // hide the mistake.
  auto check = [](const std::optional<std::string>& path, const char* what) {
    if (path && ::access(path->c_str(), R_OK) != 0) {
      throw HubError(std::string("cannot read the ") + what + " " + *path +
                     " (SSL_CERT_FILE, REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE or SSL_CERT_DIR)");
    }
  };
  check(settings_.caFile, "certificate file");
  check(settings_.caDirectory, "certificate folder");
  try {
    curl_ = std::make_unique<curl::Easy>();
  } catch (const std::bad_alloc&) {
    throw HubError("cannot start an HTTP client");
  }
}

HubHttp::~HubHttp() = default;

ResponseHead HubHttp::get(const std::string& url, uint64_t rangeFrom, BodyReceiver& receiver) {
  return follow(url, rangeFrom, receiver, settings_.downloadTimeout);
}

ResponseHead HubHttp::follow(const std::string& url, uint64_t rangeFrom, BodyReceiver& receiver,
                             std::chrono::seconds timeout) {
  if (settings_.offline) {
    throw HubError("HF_HUB_OFFLINE is set: the model hub is not contacted");
  }
  std::string current = url;
  std::optional<uint64_t> linkedSize;
  std::optional<std::string> linkedEtag;
  for (int hop = 0;; ++hop) {
    auto origin = urlOrigin(current);
    if (!origin) throw HubError("refused model hub address " + withoutQuery(current));
    ResponseHead head = perform(current, *origin, rangeFrom, receiver, timeout);
    if (!head.linkedSize) head.linkedSize = linkedSize;
    if (!head.linkedEtag) head.linkedEtag = linkedEtag;
    if (!isRedirect(head.status)) return head;

    linkedSize = head.linkedSize;
    linkedEtag = head.linkedEtag;
    char* location = nullptr;
    curl_easy_getinfo(curl_->get(), CURLINFO_REDIRECT_URL, &location);
    if (!location) throw HubError("the model hub redirected without a target");
    std::string next(location);
    auto nextOrigin = urlOrigin(next);
    if (!nextOrigin) throw HubError("the model hub redirected to a refused address");
    if (origin->scheme == "https" && nextOrigin->scheme != "https") {
      throw HubError("the model hub redirected from https to an insecure address");
    }
    if (hop + 1 >= kMaxRedirects) throw HubError("too many redirects from the model hub");
    current = std::move(next);
  }
}

ResponseHead HubHttp::perform(const std::string& url, const UrlOrigin& origin, uint64_t rangeFrom,
                              BodyReceiver& receiver, std::chrono::seconds timeout) {
  if (stop_.stop_requested()) throw Cancelled();
  curl_->reset();  // keeps the connection cache
  CURL* curl = curl_->get();
  Transfer transfer;
  transfer.stop = stop_;
  transfer.receiver = &receiver;
  transfer.curl = curl;

  curl_->addHeader("Accept-Encoding: identity");
  if (rangeFrom > 0) curl_->addHeader("Range: bytes=" + std::to_string(rangeFrom) + "-");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, product::kUserAgent);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
  // The proxy of this hop's scheme, or none; libcurl reads no proxy variables of its own.
  const std::optional<std::string>& proxy =
      origin.scheme == "https" ? settings_.httpsProxy : settings_.httpProxy;
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (settings_.noProxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, settings_.noProxy->c_str());
  if (settings_.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile->c_str());
  if (settings_.caDirectory) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, settings_.caDirectory->c_str());
  }
  curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = curl_->perform();
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (code != CURLE_OK) throwTransferFailure(*curl_, code, url, stop_);
  long status = transfer.status();
  transfer.head.status = status;
  transfer.head.finalUrl = url;
  for (char c : transfer.errorBody) {
    if (transfer.head.errorText.size() >= 200) break;
    transfer.head.errorText += (c >= 0x20 && c < 0x7f) ? c : ' ';
  }
  if (status >= 200 && status < 300) {
    if (!transfer.beginBody()) std::rethrow_exception(transfer.failure);
  }
  return transfer.head;
}

namespace {

class TextReceiver : public BodyReceiver {
 public:
  explicit TextReceiver(size_t limit) : limit_(limit) {}
  void begin(const ResponseHead&) override {}
  void write(std::string_view bytes) override {
    if (text.size() + bytes.size() > limit_) throw HubError("the model hub's answer is too long");
    text.append(bytes);
  }
  std::string text;

 private:
  size_t limit_;
};

}  // namespace

std::string HubHttp::getText(const std::string& url, ResponseHead* headOut, size_t limit) {
  TextReceiver receiver(limit);
  ResponseHead head = follow(url, 0, receiver, settings_.metadataTimeout);
  if (head.status < 200 || head.status >= 300) {
    std::string said = head.errorText.empty() ? "" : " (\"" + head.errorText + "\")";
    throw HubError("the model hub answered HTTP " + std::to_string(head.status) + said + " for " +
                       withoutQuery(url),
                   head.status);
  }
  if (headOut) *headOut = head;
  return std::move(receiver.text);
}

}  // namespace vocanta::hub
