// The HTTP session: one connection from its first byte to its close. It
// reads each request's header, hands the request to the router (on the loop
// or a worker), reads the body as the route's plan says, and writes the
// reply: whole, from a file, or as a stream that goes on (the live log).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/base/memory.h"
#include "core/base/text.h"
#include "core/http/http_stats.h"
#include "core/http/server_internal.h"
#include "core/http/tls_socket.h"

namespace vt {

namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLingerBytes = 1024 * 1024;  // read and dropped before closing on a talking client
constexpr auto kLingerTime = 2s;
// A TLS connection that has waited this long for its next request gives its
// record buffers back; one that is in use keeps them from request to request.
constexpr auto kIdleBuffers = 1s;
constexpr std::size_t kIdleReadBuffer = 4096;

// One connection over Stream: a plain TCP socket or TLS over one. Both
// kinds run the same code; only the start and the idle wait differ.
template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  Connection(HttpServer::Impl &server, Stream socket, std::string address, bool loopback)
      : server_(server), socket_(std::move(socket)), address_(std::move(address)), loopback_(loopback),
        buffer_(server.limits.maxRequestLine + server.limits.maxHeaderBlock + 4096) {
    httpConnectionOpened();
    if constexpr (kTls) socket_.releaseBuffersAfterUse(false);
  }

  ~Connection() override {
    // A body cut off (its client gone, or its deadline passed) is memory given back too.
    if (memoryReleased(whole_.capacity())) server_.workers.submit(trimMemory);
    server_.unmarkWaiting(*this);
    httpConnectionClosed();
    releaseClient();
    if (!handedOver_) server_.release(address_, loopback_);  // else the WebSocket session counts it
  }

  void start() {
    markWaiting();
    beast::error_code ec;
    tcpSocket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      // The handshake has as long as a request's header.
      deadline_ = Clock::now() + limits().headerDeadline;
      socket_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code e) {
        if (e) return self->close();
        self->waitForRequest();
      });
    } else {
      waitForRequest();
    }
  }

  // Called by the loop's sweep.
  void expireIfDue(Clock::time_point now) override {
    if (deadline_ <= now) return close();
    if constexpr (kTls)
      if (idleSince_ != kNoDeadline && now - idleSince_ >= kIdleBuffers) socket_.releaseBuffers();
  }

  void shed() override {
    net::post(socket_.get_executor(), [self = this->shared_from_this()] {
      if (!self->closed_ && self->waitingForRequest_) self->close();
    });
  }

 private:
  const ServerLimits &limits() const { return server_.limits; }
  tcp::socket &tcpSocket() { return beast::get_lowest_layer(socket_); }

  void close() {
    closed_ = true;
    beast::error_code ec;
    tcpSocket().shutdown(tcp::socket::shutdown_both, ec);
    tcpSocket().close(ec);
    if (stream_) endStream();
  }

  // ---- reading a request ----

  void markWaiting() {
    waitingForRequest_ = true;
    server_.markWaiting(this->shared_from_this());
  }

  // The whole request is here: the connection is no longer one to shed.
  void requestArrived() {
    waitingForRequest_ = false;
    server_.unmarkWaiting(*this);
  }

  void waitForRequest() {
    releaseClient();
    markWaiting();
    parser_.reset();
    if (buffer_.size() > 0) return readHeader();  // pipelined: the next request is already here
    deadline_ = Clock::now() + limits().idleTimeout;
    if constexpr (kTls) {
      // TLS may hold decrypted bytes the socket no longer shows: wait by
      // reading, into a buffer of 4 KiB (kept from the last request unless
      // that one's header made it larger).
      if (buffer_.capacity() > kIdleReadBuffer) buffer_.shrink_to_fit();
      idleSince_ = Clock::now();
      socket_.async_read_some(buffer_.prepare(kIdleReadBuffer),
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->idleSince_ = kNoDeadline;
                                if (ec) return self->close();
                                self->buffer_.commit(n);
                                self->readHeader();
                              });
    } else {
      buffer_.shrink_to_fit();  // an idle connection holds no buffer
      socket_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->readHeader();
      });
    }
  }

  void readHeader() {
    // The whole header must arrive within the deadline once it has started.
    deadline_ = Clock::now() + limits().headerDeadline;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().maxRequestLine + limits().maxHeaderBlock));
    parser_->body_limit(boost::none);  // each handler reads with its own limit
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::bad_descriptor)
      return close();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      // Which limit: a request line with no end in sight, or the fields after it.
      std::string_view seen(static_cast<const char *>(buffer_.data().data()), buffer_.size());
      bool lineTooLong = seen.substr(0, limits().maxRequestLine + 1).find('\n') == std::string_view::npos;
      return refuse(lineTooLong ? 414 : 431);
    }
    if (ec) return refuse(400);

    auto &msg = parser_->get();
    // The request line without its CRLF: method, target and "HTTP/1.1", two spaces between.
    if (msg.method_string().size() + msg.target().size() + 10 > limits().maxRequestLine) return refuse(414);
    std::size_t fields = 0, fieldBytes = 0;
    for (const auto &f : msg) {
      ++fields;
      fieldBytes += f.name_string().size() + f.value().size() + 4;
    }
    if (fields > limits().maxHeaderFields || fieldBytes > limits().maxHeaderBlock) return refuse(431);
    // A body's length comes from one place (RFC 9112): Transfer-Encoding
    // beside Content-Length is refused, and chunked is the only coding taken.
    if (msg.find(http::field::transfer_encoding) != msg.end()) {
      if (msg.find(http::field::content_length) != msg.end()) return refuse(400);
      if (!msg.chunked() || !beast::iequals(trimBlanks(msg[http::field::transfer_encoding]), "chunked"))
        return refuse(501);
    }
    if (!buildRequest()) return refuse(400);
    // A client behind a proxy counts against its own address while its
    // request is in flight, as a direct client's connections do.
    if (req_.remoteAddr != address_ && !isLoopbackText(req_.remoteAddr)) {
      if (!server_.admitClient(req_.remoteAddr)) return refuse(503);
      client_ = req_.remoteAddr;
    }
    requestStart_ = Clock::now();
    dispatch();
  }

  void releaseClient() {
    if (client_.empty()) return;
    server_.releaseClient(client_);
    client_.clear();
  }

  bool buildRequest() {
    auto &msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    auto target = decodeTarget(req_.target);
    if (!target) return false;
    req_.path = std::move(target->path);
    req_.query = std::move(target->query);
    req_.scheme = std::move(target->scheme);
    for (const auto &f : msg) req_.headers.add(f.name_string(), f.value());
    setClientAddress(req_, address_, server_.trustedProxies);
    req_.tls = kTls;
    if (!msg.chunked()) req_.contentLength = parser_->content_length().value_or(0);
    keepAlive_ = msg.keep_alive();
    req_.webSocket = beast::websocket::is_upgrade(msg);
    expectContinue_ = beast::iequals(msg[http::field::expect], "100-continue");
    continueSent_ = false;
    bodyRead_ = 0;
    return true;
  }

  bool bodyDone() const { return !parser_ || parser_->is_done(); }

  // ---- handing the request to its handler ----

  void dispatch() {
    deadline_ = kNoDeadline;
    res_ = Response{};
    if (server_.router.runsOnLoop(req_)) {
      requestArrived();
      runHandler(Body());
      return respond();
    }
    // A worker is only taken once the body is here: a client sending slowly
    // holds its connection and nothing more.
    BodyPlan plan = server_.router.bodyPlan(req_);
    switch (plan.how) {
      case BodyPlan::Read: return readWholeBody(plan.limit, plan.deadline);
      case BodyPlan::Stream: return runOnWorker(std::nullopt);
      case BodyPlan::Withhold: return runOnWorker(std::unexpected(BodyError{400, "http: request body not read"}));
    }
  }

  // The handler on a worker thread, with the body read before (or the reason
  // it could not be), or else a body it streams through the loop.
  void runOnWorker(std::optional<std::expected<std::string, BodyError>> whole) {
    requestArrived();
    auto self = this->shared_from_this();
    server_.workers.submit([self, whole = std::move(whole)]() mutable {
      if (whole) {
        self->runHandler(Body(std::move(*whole)));
      } else {
        std::weak_ptr<Connection> weak = self;
        self->runHandler(Body([weak](std::size_t limit) -> std::expected<std::string, BodyError> {
          auto conn = weak.lock();
          if (!conn) return std::unexpected(BodyError{400, "unexpected EOF"});
          return conn->readBodyPiece(limit);
        }));
      }
      net::post(self->socket_.get_executor(), [self] { self->respond(); });
    });
  }

  // ---- reading a whole body on the loop ----

  void readWholeBody(std::size_t limit, std::chrono::seconds deadline) {
    if (bodyDone()) return runOnWorker(std::string());
    if (req_.contentLength && *req_.contentLength > limit)
      return runOnWorker(std::unexpected(BodyError{413, "http: request body too large"}));
    bodyDeadline_ = Clock::now() + deadline;
    whole_.clear();
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      deadline_ = std::min(bodyDeadline_, Clock::now() + limits().ioTimeout);
      return net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = this->shared_from_this(), limit](beast::error_code ec, std::size_t) {
                                if (self->closed_) return;
                                if (ec) return self->close();
                                self->readWholeSome(limit);
                              });
    }
    readWholeSome(limit);
  }

  void readWholeSome(std::size_t limit) {
    // Each read must make progress, and the whole body must be in by its deadline;
    // past either the sweep closes the connection and no handler runs.
    deadline_ = std::min(bodyDeadline_, Clock::now() + limits().ioTimeout);
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = this->shared_from_this(), limit](beast::error_code ec, std::size_t) {
                            if (self->closed_) return;
                            self->deadline_ = kNoDeadline;
                            std::string &piece = self->parser_->get().body();
                            self->bodyRead_ += piece.size();
                            if (self->whole_.size() + piece.size() > limit) {
                              self->keepAlive_ = false;
                              self->whole_ = {};
                              return self->runOnWorker(std::unexpected(BodyError{413, "http: request body too large"}));
                            }
                            self->whole_ += piece;
                            piece.clear();
                            if (ec) {
                              self->keepAlive_ = false;
                              self->whole_ = {};
                              return self->runOnWorker(std::unexpected(BodyError{400, "unexpected EOF"}));
                            }
                            if (!self->bodyDone()) return self->readWholeSome(limit);
                            self->runOnWorker(std::exchange(self->whole_, {}));
                          });
  }

  void runHandler(const Body &body) {
    try {
      server_.router.dispatch(req_, res_, body);
    } catch (...) {
      // Nothing unexpected reaches a client as internal text.
      res_ = Response{};
      replyText(res_, 500, "Internal Server Error");
    }
  }

  // On a worker thread: the next piece of the body, read by the loop.
  using BodyPromise = std::promise<std::expected<std::string, BodyError>>;

  std::expected<std::string, BodyError> readBodyPiece(std::size_t limit) {
    auto promise = std::make_shared<BodyPromise>();
    auto future = promise->get_future();
    net::post(socket_.get_executor(),
              [self = this->shared_from_this(), limit, promise] { self->startBodyRead(limit, promise); });
    return future.get();
  }

  void startBodyRead(std::size_t limit, std::shared_ptr<BodyPromise> promise) {
    if (bodyDone()) return promise->set_value(std::string());
    if (req_.contentLength && *req_.contentLength > limit)
      return promise->set_value(std::unexpected(BodyError{413, "http: request body too large"}));
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      deadline_ = Clock::now() + limits().ioTimeout;
      return net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = this->shared_from_this(), limit, promise](beast::error_code ec, std::size_t) {
                                if (ec) return promise->set_value(std::unexpected(BodyError{400, "unexpected EOF"}));
                                self->readBodySome(limit, std::move(promise));
                              });
    }
    readBodySome(limit, std::move(promise));
  }

  void readBodySome(std::size_t limit, std::shared_ptr<BodyPromise> promise) {
    deadline_ = Clock::now() + limits().ioTimeout;
    http::async_read_some(
        socket_, buffer_, *parser_,
        [self = this->shared_from_this(), limit, promise](beast::error_code ec, std::size_t) {
          self->deadline_ = kNoDeadline;
          std::string piece = std::move(self->parser_->get().body());
          self->parser_->get().body().clear();
          self->bodyRead_ += piece.size();
          if (ec) {
            self->keepAlive_ = false;
            return promise->set_value(std::unexpected(BodyError{400, "unexpected EOF"}));
          }
          if (self->bodyRead_ > limit) {
            self->keepAlive_ = false;
            return promise->set_value(std::unexpected(BodyError{413, "http: request body too large"}));
          }
          if (piece.empty() && !self->bodyDone()) return self->readBodySome(limit, std::move(promise));
          promise->set_value(std::move(piece));
        });
  }

  // ---- writing the reply ----

  void respond() {
    if (const Route *route = server_.router.match(req_.path))
      httpRequestDone(route->path, res_.status, Clock::now() - requestStart_);
    if (res_.upgrade) {
      auto handler = std::exchange(res_.upgrade, nullptr);
      if (res_.status == 101 && req_.webSocket && parser_ && tcpSocket().is_open()) return upgrade(std::move(handler));
      handler->closed();
      if (res_.status == 101) {
        res_ = Response{};
        replyText(res_, 400, statusReason(400));
      }
    }
    if (res_.stream) {
      if (req_.method != "HEAD") return startStream();
      std::exchange(res_.stream, nullptr)->finished();  // a HEAD gets the header alone
    }
    // A body nobody read must not be taken for the next request: a small
    // one is drained after the reply, anything else ends the connection.
    if (!bodyDone()) {
      bool small = req_.contentLength && *req_.contentLength - bodyRead_ <= kMaxDiscardedBody;
      if (!small || expectContinue_) keepAlive_ = false;
    }
    if (!tcpSocket().is_open()) return;

    bool head = req_.method == "HEAD";
    int status = res_.status;
    bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string_view content = noBody ? std::string_view() : res_.content();
    std::shared_ptr<FileBody> file = noBody ? nullptr : res_.file;

    ReplyHead h;
    h.version = parser_ ? parser_->get().version() : 11;
    h.status = status;
    h.headers = &res_.headers;
    if (!noBody) h.contentLength = file ? file->size() : content.size();
    h.keepAlive = keepAlive_;
    h.tls = kTls;
    head_ = replyHead(h);
    if (file && !head) {
      filePiece_ = 0;
      fileDone_ = 0;
      if (!fillFromFile()) return close();
      return writeFile();
    }
    writeReply(head ? std::string_view() : content);
  }

  // The handler accepted a WebSocket handshake: the socket, the request and
  // the connection's place in the counts go to a WebSocket session, which
  // answers the handshake.
  void upgrade(std::shared_ptr<DuplexHandler> handler) {
    releaseClient();
    handedOver_ = true;
    closed_ = true;
    deadline_ = kNoDeadline;
    startWebSocketSession(server_, std::move(socket_), parser_->release(), std::move(handler), address_, loopback_);
  }

  // A body read from a file: one buffer at a time, so a download of any
  // size holds no more than that.
  bool fillFromFile() {
    const FileBody &file = *res_.file;
    fileBuffer_.resize(64 * 1024);
    std::size_t used = 0;
    while (used < fileBuffer_.size() && filePiece_ < file.pieces.size()) {
      const auto &piece = file.pieces[filePiece_];
      std::uint64_t total = piece.length ? piece.length : piece.text.size();
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total - fileDone_, fileBuffer_.size() - used));
      if (piece.length) {
        ssize_t got = ::pread(file.fd, fileBuffer_.data() + used, n, static_cast<off_t>(piece.offset + fileDone_));
        if (got <= 0) return false;  // the file shrank (or failed) under the announced length
        n = static_cast<std::size_t>(got);
      } else {
        std::memcpy(fileBuffer_.data() + used, piece.text.data() + fileDone_, n);
      }
      used += n;
      fileDone_ += n;
      if (fileDone_ == total) {
        ++filePiece_;
        fileDone_ = 0;
      }
    }
    fileUsed_ = used;
    return true;
  }

  // The head (on the first piece) and the piece of the file just read; the
  // next piece once it is out.
  void writeFile() {
    deadline_ = Clock::now() + limits().ioTimeout;
    std::array<net::const_buffer, 2> pieces{net::buffer(head_), net::buffer(fileBuffer_.data(), fileUsed_)};
    net::async_write(socket_, pieces, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->head_.clear();
      if (self->filePiece_ == self->res_.file->pieces.size()) {
        self->fileBuffer_ = {};
        return self->afterReply();
      }
      if (!self->fillFromFile()) return self->close();
      self->writeFile();
    });
  }

  // The head and a body in memory, in one write (a record, over TLS, holds
  // the head with the start of the body).
  void writeReply(std::string_view body) {
    deadline_ = Clock::now() + limits().ioTimeout;
    std::array<net::const_buffer, 2> pieces{net::buffer(head_), net::buffer(body.data(), body.size())};
    net::async_write(socket_, pieces, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->afterReply();
    });
  }

  void afterReply() {
    deadline_ = kNoDeadline;
    // A large body in or out leaves free memory behind: give it back, on a worker.
    bool large = bodyRead_ >= kTrimAfterBytes || (res_.file && res_.file->size() >= kTrimAfterBytes) ||
                 res_.body.size() >= kTrimAfterBytes;
    if (large ? wantMemoryTrim() : memoryReleased(bodyRead_)) server_.workers.submit(trimMemory);
    head_.clear();
    res_ = Response{};
    if (!keepAlive_) return linger();
    if (!bodyDone()) return drainBody();
    waitForRequest();
  }

  void drainBody() {
    deadline_ = Clock::now() + limits().ioTimeout;
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->parser_->get().body().clear();
                            if (ec) return self->close();
                            if (!self->bodyDone()) return self->drainBody();
                            self->waitForRequest();
                          });
  }

  // Closing while the client still sends would reset the connection and
  // could destroy the reply in flight: stop sending, read and drop what
  // still comes for a short while, then close.
  void linger() {
    beast::error_code ec;
    // Under TLS the reply's records are all out: the TCP stream ends here too.
    tcpSocket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    lingerUntil_ = Clock::now() + kLingerTime;
    deadline_ = lingerUntil_;
    scratch_.resize(4096);
    lingerRead();
  }

  void lingerRead() {
    tcpSocket().async_read_some(net::buffer(scratch_),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                  self->lingered_ += n;
                                  if (ec || self->lingered_ > kLingerBytes || Clock::now() >= self->lingerUntil_)
                                    return self->close();
                                  self->lingerRead();
                                });
  }

  // A reply that goes on (the live log): chunks as the source has them.
  void refuse(int status) {
    keepAlive_ = false;
    if (parser_) parser_.reset();
    req_ = Request{};
    req_.method = "GET";
    res_ = Response{};
    replyText(res_, status, statusReason(status));
    respond();
  }

  void startStream() {
    stream_ = std::move(res_.stream);
    out_.emplace();
    out_->version(11);
    out_->result(http::status::ok);
    for (const auto &[name, value] : res_.headers) out_->insert(name, value);
    addSecurityHeaders(*out_, kTls);
    out_->chunked(true);
    serializer_.emplace(*out_);
    ticker_.emplace(socket_.get_executor());
    nextBeat_ = Clock::now() + stream_->idleInterval();
    watchClient();
    armTicker();
    pump();
  }

  // The client sends nothing more on a stream; a read ending means it left.
  void watchClient() {
    scratch_.resize(512);
    socket_.async_read_some(net::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!self->stream_) return;
                              if (ec) return self->close();
                              self->watchClient();
                            });
  }

  void armTicker() {
    ticker_->expires_at(nextBeat_);
    ticker_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->stream_) return;
      // A missed beat is not made up for: like a ticker, it just waits for the next one.
      auto now = Clock::now();
      self->nextBeat_ += self->stream_->idleInterval();
      if (self->nextBeat_ < now) self->nextBeat_ = now + self->stream_->idleInterval();
      self->pending_ += self->stream_->idle();
      self->flush();
      self->armTicker();
    });
  }

  void pump() {
    if (!stream_ || writing_) return;
    std::weak_ptr<Connection> weak = this->shared_from_this();
    auto executor = socket_.get_executor();
    pending_ += stream_->pull([weak, executor] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->pump();
      });
    });
    if (pending_.empty() && stream_->ended()) return lastChunk();
    flush();
  }

  // A stream that has said everything: the closing chunk, then the connection
  // closes (the client reads the end of the reply).
  void lastChunk() {
    writing_ = true;
    out_->body().data = nullptr;
    out_->body().size = 0;
    out_->body().more = false;
    deadline_ = Clock::now() + limits().ioTimeout;
    http::async_write(socket_, *serializer_, [self = this->shared_from_this()](beast::error_code, std::size_t) {
      self->writing_ = false;
      self->deadline_ = kNoDeadline;
      self->close();
    });
  }

  void flush() {
    if (!stream_ || writing_ || pending_.empty()) return;
    writing_ = true;
    sending_ = std::move(pending_);
    pending_.clear();
    out_->body().data = sending_.data();
    out_->body().size = sending_.size();
    out_->body().more = true;
    deadline_ = Clock::now() + limits().ioTimeout;
    http::async_write(socket_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->deadline_ = kNoDeadline;
      if (ec && ec != http::error::need_buffer) return self->close();
      self->pump();
    });
  }

  void endStream() {
    auto stream = std::move(stream_);
    stream_.reset();
    if (ticker_) ticker_->cancel();
    stream->finished();
  }

  HttpServer::Impl &server_;
  Stream socket_;
  std::string address_;
  bool loopback_;
  bool closed_ = false;
  bool waitingForRequest_ = false;  // loop thread only
  bool handedOver_ = false;         // the socket went to a WebSocket session
  // The client behind a trusted proxy whose request is counted, while it is.
  std::string client_;
  // A body being read whole before its handler runs.
  std::string whole_;
  Clock::time_point bodyDeadline_ = kNoDeadline;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Response res_;
  bool keepAlive_ = true, expectContinue_ = false, continueSent_ = false;
  std::uint64_t bodyRead_ = 0;
  std::string head_;  // a reply's head until it is out
  // A live stream's chunked reply.
  std::optional<http::response<http::buffer_body>> out_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  Clock::time_point deadline_ = kNoDeadline;
  Clock::time_point idleSince_ = kNoDeadline;  // TLS: waiting for the next request since
  Clock::time_point requestStart_;
  Clock::time_point lingerUntil_{};
  std::size_t lingered_ = 0;
  std::vector<char> scratch_;
  // The live stream, while there is one.
  std::shared_ptr<StreamSource> stream_;
  // A file body being sent: the piece and how much of it went out.
  std::vector<char> fileBuffer_;
  std::size_t fileUsed_ = 0;
  std::size_t filePiece_ = 0;
  std::uint64_t fileDone_ = 0;
  std::optional<net::steady_timer> ticker_;
  Clock::time_point nextBeat_{};
  std::string pending_, sending_;
  bool writing_ = false;
};

}  // namespace

void startHttpSession(HttpServer::Impl &server, Loop &loop, tcp::socket s, std::string address, bool loopback) {
  if (server.tls) {
    auto conn = std::make_shared<Connection<TlsSocket>>(server, TlsSocket(std::move(s), server.tls->native_handle()),
                                                        address, loopback);
    loop.connections.push_back(conn);
    conn->start();
  } else {
    auto conn = std::make_shared<Connection<tcp::socket>>(server, std::move(s), address, loopback);
    loop.connections.push_back(conn);
    conn->start();
  }
}

}  // namespace vt
