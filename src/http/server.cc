#include "http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <optional>
#include <stop_token>
#include <string>

#include "base/data_root_files.h"
#include "base/local_failure.h"
#include "http/credentials.h"
#include "http/form_intake.h"
#include "http/multipart.h"
#include "http/peer_owner.h"
#include "http/request_parser.h"
#include "http/routes.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"

namespace vocanta {

namespace {

using asio::ip::tcp;

// After the last byte of a response the connection stops sending and reads what the peer still
// sends for at most this long, so that closing never turns into a reset that could destroy the
// response before the peer has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kFilePiece = 262144;

// Bytes the listener keeps in memory for requests not yet answered, in two budgets: header
// blocks being read, and the declared lengths of in-memory bodies. Past either a request is
// answered 429 at once, so thousands of held connections cannot make the service grow without
// bound; bodies held open cannot starve the small header-only requests (GET /v1/status). Each
// is room for several library documents at their 8 MiB limit, or 4,000 full header blocks.
constexpr size_t kMaxBufferedHeaderBytes = 64u << 20;
constexpr size_t kMaxBufferedBodyBytes = 64u << 20;
// After this much buffered memory has been freed, free pages go back to the system: the
// allocator keeps them otherwise, and a burst of large bodies would stay resident for good.
constexpr size_t kReturnMemoryAfter = 4u << 20;
constexpr auto kReturnMemoryDelay = std::chrono::milliseconds(200);
// The longest head that can still be accepted: the limit and its blank line.
constexpr size_t kMaxKeptHead = http::kMaxHeaderBytes + 4;
constexpr const char* kTooManyConnections = "本地连接过多，请关闭重复页面。";

class Connection;

}  // namespace

struct LocalHTTPServer::State : std::enable_shared_from_this<LocalHTTPServer::State> {
  State(asio::io_context& context, const Credentials& credentials, std::filesystem::path root,
        RequestHandler& handler, ServerOptions options,
        std::function<void(std::error_code)> onFailure)
      : context(context),
        acceptor(context),
        credentials(credentials),
        root(std::move(root)),
        handler(handler),
        options(options),
        onFailure(std::move(onFailure)),
        retryTimer(context),
        memoryTimer(context),
        serviceUser(::geteuid()) {}

  void accept();

  struct Budget {
    const size_t limit;
    size_t used = 0;
  };
  // Takes `bytes` of `budget`; false when that would pass its limit.
  static bool reserve(Budget& budget, size_t bytes) {
    if (bytes > budget.limit - budget.used) return false;
    budget.used += bytes;
    return true;
  }
  void release(Budget& budget, size_t bytes) {
    budget.used -= bytes;
    freedSinceReturn += bytes;
    // Also once nothing is buffered any more: the end of a burst leaves the most behind.
    bool idle = headerBytes.used == 0 && bodyBytes.used == 0 && freedSinceReturn >= (256 << 10);
    if ((freedSinceReturn < kReturnMemoryAfter && !idle) || returnPending) return;
    returnPending = true;
    memoryTimer.expires_after(kReturnMemoryDelay);
    memoryTimer.async_wait([self = shared_from_this()](std::error_code ec) {
      self->returnPending = false;
      if (ec) return;
      self->freedSinceReturn = 0;
      ::malloc_trim(0);
    });
  }

  // Only the service's own account and root may talk to it: the data root is private to the
  // user, and a process of another account must not reach it through the listener.
  bool acceptsPeer(const tcp::socket& socket) const {
    std::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return false;
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return false;
    std::optional<uid_t> owner = loopbackPeerOwner(peer.port(), local.port());
    return owner && (*owner == serviceUser || *owner == 0);
  }

  asio::io_context& context;
  tcp::acceptor acceptor;
  const Credentials& credentials;
  std::filesystem::path root;
  RequestHandler& handler;
  ServerOptions options;
  std::function<void(std::error_code)> onFailure;
  asio::steady_timer retryTimer;
  asio::steady_timer memoryTimer;
  const uid_t serviceUser;
  Budget headerBytes{kMaxBufferedHeaderBytes};
  Budget bodyBytes{kMaxBufferedBodyBytes};
  size_t freedSinceReturn = 0;
  bool returnPending = false;
  // All connections read on the one serial thread, each read is consumed at once: a single
  // buffer serves them all, so an idle connection costs no read buffer.
  std::array<char, http::kMaxReadBytes> readBuffer;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<LocalHTTPServer::State> server, tcp::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), timer_(server_->context) {}

  ~Connection() {
    closeSpool();
    releaseBuffers();
  }

  void start() {
    socket_.non_blocking(true);
    if (!server_->acceptsPeer(socket_)) {
      // Refused before a byte is read, as a request for a foreign host is.
      done_ = true;
      send(errorResponse(std::make_exception_ptr(LocalFailure(403, "Invalid local host"))),
           nullptr);
      return;
    }
    timer_.expires_after(server_->options.transferTimeout);
    std::weak_ptr<Connection> weak = shared_from_this();
    timer_.async_wait([weak](std::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->finishError(std::make_exception_ptr(LocalFailure(408, "Local transfer timed out")));
      }
    });
    receive();
  }

 private:
  // ---- Reading -------------------------------------------------------------------------

  void receive() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](std::error_code ec) { self->onReadable(ec); });
  }

  void onReadable(std::error_code ec) {
    if (done_) return;
    if (ec) {
      finishError(std::make_exception_ptr(LocalFailure(400, "Incomplete local transfer")));
      return;
    }
    size_t n = socket_.read_some(asio::buffer(server_->readBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      receive();
      return;
    }
    if (n > 0) {
      try {
        consume(std::string_view(server_->readBuffer.data(), n));
      } catch (...) {
        finishError(std::current_exception());
        return;
      }
      if (request_ && received_ == length_) {
        dispatch();
        return;
      }
    }
    if (ec || n == 0) {
      // The peer closed its side, or the read failed, before the request was complete.
      finishError(std::make_exception_ptr(LocalFailure(400, "Incomplete local transfer")));
      return;
    }
    receive();
  }

  void consume(std::string_view bytes) {
    if (request_) {
      append(bytes);
      return;
    }
    // The head is searched where it lies: in this read alone when nothing is kept yet (a whole
    // request in one read is not copied), else in the kept bytes with as much of this read as
    // the head may still take. So at most 16 KiB of head stay buffered per connection.
    std::string_view text = bytes;
    std::string_view beyond;
    if (!data_.empty()) {
      size_t take = std::min(bytes.size(), kMaxKeptHead - data_.size());
      keep(bytes.substr(0, take));
      text = data_;
      beyond = bytes.substr(take);
    }
    std::optional<size_t> end = http::findHeaderEnd(text);
    if (!end) {
      if (!beyond.empty() && blankLineIn(data_, beyond)) {
        throw LocalFailure(400, "Invalid headers");  // it begins past the limit
      }
      if (text.size() >= http::kMaxHeaderBytes) throw LocalFailure(431, "Headers too large");
      if (data_.empty()) keep(bytes);
      return;
    }
    if (*end >= http::kMaxHeaderBytes) throw LocalFailure(400, "Invalid headers");
    http::RequestHead head = http::parseHeaderBlock(text.substr(0, *end));
    http::RouteMatch match = http::matchRoute(head.method, head.path);
    const http::Route& route = *match.route;
    errorShape_ = http::errorShape(route);
    std::string origin = server_->credentials.validate(route.access, head.headers);
    if (head.headers.count("transfer-encoding")) {
      throw LocalFailure(400, "Use Content-Length for local transfers");
    }
    auto lengthHeader = head.headers.find("content-length");
    length_ = http::parseContentLength(lengthHeader == head.headers.end() ? std::string_view("0")
                                                                          : lengthHeader->second);
    bool audio = route.spooled;
    if (length_ < 0 || length_ > route.bodyLimit) {
      throw LocalFailure(413, "Local transfer is too large");
    }
    size_t inMemory = audio ? 0 : static_cast<size_t>(length_);
    if (!LocalHTTPServer::State::reserve(server_->bodyBytes, inMemory)) {
      throw LocalFailure(429, kTooManyConnections);
    }
    bodyReserved_ = inMemory;
    request_.emplace();
    request_->body.reserve(inMemory);
    request_->method = std::move(head.method);
    request_->path = std::move(head.path);
    request_->headers = std::move(head.headers);
    request_->origin = std::move(origin);
    request_->route = std::move(match);
    if (http::takesForm(route)) {
      openForm();
    } else if (audio) {
      openSpool();
    }
    std::string rest(text.substr(*end + 4));
    rest.append(beyond);
    if (route.access == http::Access::apiKey && rest.empty() && length_ > 0) {
      continueIfAsked();
    }
    data_ = std::string();
    server_->release(server_->headerBytes, headerReserved_);
    headerReserved_ = 0;
    append(rest);
  }

  // A local program (curl among them) that asks before sending a large body would otherwise
  // wait a second for this answer. 25 bytes on a fresh connection: one send takes them all, and
  // should it not, the client sends the body after its own wait.
  void continueIfAsked() {
    auto expect = request_->headers.find("expect");
    if (expect == request_->headers.end()) return;
    std::string value = expect->second;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (value != "100-continue") return;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!::send(socket_.native_handle(), kContinue.data(), kContinue.size(),
                  MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Buffers bytes of an unfinished head against the listener's budget.
  void keep(std::string_view bytes) {
    if (!LocalHTTPServer::State::reserve(server_->headerBytes, bytes.size())) {
      throw LocalFailure(429, kTooManyConnections);
    }
    headerReserved_ += bytes.size();
    data_.append(bytes);
  }

  // Whether a blank line ends in `beyond`, the bytes that follow `kept` but were not kept.
  static bool blankLineIn(std::string_view kept, std::string_view beyond) {
    std::string seam(kept.substr(kept.size() - std::min<size_t>(kept.size(), 3)));
    seam.append(beyond.substr(0, std::min<size_t>(beyond.size(), 3)));
    return http::findHeaderEnd(seam) || http::findHeaderEnd(beyond);
  }

  void openSpool() {
    std::filesystem::path file = server_->root / data_root::uploadSpool(crypto::randomUUID());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw os::systemError(errno, "create " + file.string());
    spool_ = fd;
    request_->temporaryFile = file;
  }

  // A form's file part goes to a spool file of its own as it arrives; the rest of the body is
  // only parsed. Without a multipart content type nothing is kept: the handler refuses it.
  void openForm() {
    discard_ = true;
    std::optional<std::string> boundary = http::multipartBoundary(request_->header("content-type"));
    if (!boundary) return;
    std::filesystem::path file = server_->root / data_root::uploadSpool(crypto::randomUUID());
    request_->temporaryFile = file;
    form_ = std::make_unique<http::FormIntake>(std::move(*boundary), std::move(file));
  }

  void append(std::string_view bytes) {
    received_ += static_cast<int64_t>(bytes.size());
    if (received_ > length_) throw LocalFailure(400, "Body exceeds Content-Length");
    if (form_) {
      feedForm(bytes);
    } else if (spool_ >= 0) {
      os::writeAll(spool_, bytes, "write upload");
    } else if (!discard_) {
      request_->body.append(bytes);
    }
  }

  // A body that breaks the form's rules is still read to its end, so that the client gets the
  // refusal as its answer; what was kept of it goes at once.
  void feedForm(std::string_view bytes) {
    try {
      form_->feed(bytes);
    } catch (const http::MultipartError& error) {
      refuseForm(error.what());
    }
  }

  void refuseForm(std::string reason) {
    form_.reset();
    request_->formError = std::move(reason);
    deleteSpoolFile();
  }

  void finishForm() {
    if (!form_) return;
    try {
      request_->form = form_->finish();
      form_.reset();
    } catch (const http::MultipartError& error) {
      refuseForm(error.what());
    }
  }

  void closeSpool() {
    if (spool_ >= 0) ::close(spool_);
    spool_ = -1;
  }

  // Gives the budget back once the request is answered or failed.
  void releaseBuffers() {
    server_->release(server_->headerBytes, headerReserved_);
    server_->release(server_->bodyBytes, bodyReserved_);
    headerReserved_ = 0;
    bodyReserved_ = 0;
  }

  void deleteSpoolFile() {
    if (request_ && request_->temporaryFile) {
      std::error_code ignored;
      std::filesystem::remove(*request_->temporaryFile, ignored);
    }
  }

  void dispatch() {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    closeSpool();
    finishForm();
    auto self = shared_from_this();
    // The body goes to the handler without a copy; the connection keeps the rest of the head.
    std::string body = std::move(request_->body);
    request_->body = std::string();
    LocalRequest request = *request_;
    request.body = std::move(body);
    request.clientGone = clientGone_.get_token();
    watchWhileHandled();
    server_->handler.handle(std::move(request), [self](LocalResponse response) {
      asio::post(self->server_->context, [self, response = std::move(response)]() mutable {
        self->answered_ = true;
        self->releaseBuffers();
        self->deleteSpoolFile();
        // The client closed its side while the work ran, which stopped the work early: what
        // the stopped work ended with is not an answer to the request, so none is sent. A
        // client that only half-closed still gets every answer the work finished with.
        if (self->clientGone_.stop_requested() && response.status >= 500) {
          self->closeGracefully();
          return;
        }
        self->send(std::move(response), &self->request_->origin);
      });
    });
  }

  // While the handler works, a client that closes its connection no longer waits for the
  // answer: its request's `clientGone` fires so that long waits end early.
  void watchWhileHandled() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
      if (ec || self->answered_ || !self->socket_.is_open()) return;
      char byte;
      ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->watchWhileHandled();
      } else if (n <= 0) {
        self->clientGone_.request_stop();
      }
      // More bytes after the request: the client is still there; nothing more to watch.
    });
  }

  void finishError(std::exception_ptr error) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    closeSpool();
    form_.reset();
    deleteSpoolFile();
    data_ = std::string();
    if (request_) request_->body = std::string();
    releaseBuffers();
    send(errorResponse(error, errorShape_), request_ ? &request_->origin : nullptr);
  }

  // ---- Writing -------------------------------------------------------------------------

  void send(LocalResponse response, const std::string* origin) {
    const std::string* allowed =
        origin && server_->credentials.isAllowedOrigin(*origin) ? origin : nullptr;
    std::string head = responseHead(response, allowed);
    if (response.events) {
      sendEvents(std::move(head), std::move(response.events));
    } else if (response.file) {
      sendFile(std::move(head), response);
    } else {
      auto bytes = std::make_shared<std::string>(std::move(head));
      bytes->append(response.body);
      asio::async_write(
          socket_, asio::buffer(*bytes),
          [self = shared_from_this(), bytes](std::error_code, size_t) { self->closeGracefully(); });
    }
  }

  void sendFile(std::string head, const LocalResponse& response) {
    int fd = ::open(response.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      closeNow();
      return;
    }
    if (::lseek(fd, static_cast<off_t>(response.fileOffset), SEEK_SET) < 0) {
      ::close(fd);
      closeNow();
      return;
    }
    file_ = fd;
    auto bytes = std::make_shared<std::string>(std::move(head));
    int64_t remaining = response.fileLength;
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes, remaining](std::error_code ec, size_t) {
                        if (ec) {
                          self->closeFile();
                          self->closeNow();
                          return;
                        }
                        self->stream(remaining);
                      });
  }

  // Sends the next piece of the file; a piece is read only after the previous one was handed
  // over, so at most one piece is in memory.
  void stream(int64_t remaining) {
    if (remaining <= 0) {
      closeFile();
      closeGracefully();
      return;
    }
    if (!piece_) piece_ = std::make_unique<std::array<char, kFilePiece>>();
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, kFilePiece));
    ssize_t n;
    do {
      n = ::read(file_, piece_->data(), want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The read failed or the file ended early: the peer sees a short body.
      closeFile();
      closeNow();
      return;
    }
    asio::async_write(socket_, asio::buffer(piece_->data(), static_cast<size_t>(n)),
                      [self = shared_from_this(), remaining, n](std::error_code ec, size_t) {
                        if (ec) {
                          self->closeFile();
                          self->closeNow();
                          return;
                        }
                        self->stream(remaining - n);
                      });
  }

  void closeFile() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    piece_.reset();
  }

  void sendEvents(std::string head, std::shared_ptr<EventChannel> events) {
    events_ = std::move(events);
    auto bytes = std::make_shared<std::string>(std::move(head));
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](std::error_code ec, size_t) {
                        if (ec) {
                          self->endEvents();
                          return;
                        }
                        self->watchPeer();
                        self->nextEvent();
                      });
  }

  // The browser sends nothing after its request: readability now means it went away.
  void watchPeer() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
      if (!self->events_) return;
      if (!ec) {
        std::array<char, 512> sink;
        std::error_code readError;
        size_t n = self->socket_.read_some(asio::buffer(sink), readError);
        if (readError == asio::error::would_block || (!readError && n > 0)) {
          self->watchPeer();
          return;
        }
      }
      self->endEvents();
    });
  }

  void nextEvent() {
    if (!events_) return;
    std::weak_ptr<Connection> weak = shared_from_this();
    asio::io_context& context = server_->context;
    events_->next([weak, &context](std::optional<std::string> chunk) {
      asio::post(context, [weak, chunk = std::move(chunk)]() mutable {
        auto self = weak.lock();
        if (!self || !self->events_) return;
        if (!chunk) {
          self->endEvents();
          return;
        }
        auto bytes = std::make_shared<std::string>(std::move(*chunk));
        asio::async_write(self->socket_, asio::buffer(*bytes),
                          [self, bytes](std::error_code ec, size_t) {
                            if (ec) {
                              self->endEvents();
                              return;
                            }
                            self->nextEvent();
                          });
      });
    });
  }

  void endEvents() {
    if (!events_) return;
    auto events = std::move(events_);
    events_.reset();
    events->cancel();
    closeNow();
  }

  void closeGracefully() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kLingerTime);
    auto self = shared_from_this();
    timer_.async_wait([self](std::error_code ec) {
      if (!ec) self->closeNow();
    });
    drain();
  }

  void drain() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
      if (!self->socket_.is_open()) return;
      if (!ec) {
        std::error_code readError;
        size_t n = self->socket_.read_some(asio::buffer(self->server_->readBuffer), readError);
        if (readError == asio::error::would_block || (!readError && n > 0)) {
          self->drain();
          return;
        }
      }
      self->closeNow();
    });
  }

  void closeNow() {
    std::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  std::shared_ptr<LocalHTTPServer::State> server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string data_;
  std::optional<LocalRequest> request_;
  int64_t length_ = -1;
  int64_t received_ = 0;
  size_t headerReserved_ = 0;  // budget held by `data_`
  size_t bodyReserved_ = 0;    // budget held by the in-memory body until the answer
  int spool_ = -1;
  std::unique_ptr<http::FormIntake> form_;  // the form being read, until its body is complete
  bool discard_ = false;                    // the body is read and dropped
  bool done_ = false;
  bool answered_ = false;                      // the handler's answer arrived
  ErrorShape errorShape_ = ErrorShape::local;  // of the request's route, once its head is in
  std::stop_source clientGone_;
  int file_ = -1;
  std::unique_ptr<std::array<char, kFilePiece>> piece_;
  std::shared_ptr<EventChannel> events_;
};

}  // namespace

void LocalHTTPServer::State::accept() {
  acceptor.async_accept([self = shared_from_this()](std::error_code ec, tcp::socket socket) {
    if (!self->acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and similar passing conditions: wait a moment and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == ENOMEM) {
        self->retryTimer.expires_after(std::chrono::milliseconds(100));
        self->retryTimer.async_wait([self](std::error_code) { self->accept(); });
        return;
      }
      self->onFailure(ec);
      return;
    }
    std::make_shared<Connection>(self, std::move(socket))->start();
    self->accept();
  });
}

LocalHTTPServer::LocalHTTPServer(asio::io_context& context, const Credentials& credentials,
                                 std::filesystem::path root, RequestHandler& handler, uint16_t port,
                                 ServerOptions options,
                                 std::function<void(std::error_code)> onFailure)
    : state_(std::make_shared<State>(context, credentials, std::move(root), handler, options,
                                     std::move(onFailure))) {
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  state_->accept();
}

LocalHTTPServer::~LocalHTTPServer() {
  auto state = state_;
  asio::post(state->context, [state] {
    std::error_code ignored;
    state->acceptor.close(ignored);
    state->retryTimer.cancel();
    state->memoryTimer.cancel();
  });
}

uint16_t LocalHTTPServer::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace vocanta
