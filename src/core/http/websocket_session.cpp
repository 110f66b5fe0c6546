// The WebSocket session: a connection that an HTTP session handed over after
// its handler accepted the handshake (Response::upgrade). It finishes the
// handshake, reads messages for the DuplexHandler and writes what the handler
// queues, one message at a time, on the connection's loop.
#include <atomic>
#include <deque>

#include <boost/beast/websocket.hpp>

#include "core/http/server_internal.h"

namespace vt {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// How a WebSocket over TLS ends once the close frames are exchanged: a
// close_notify if the socket takes it at once (it never waits for the peer's),
// then the TCP connection closes. Beast finds these by the stream's type.
void teardown(beast::role_type, TlsSocket &stream, beast::error_code &ec) {
  SSL_shutdown(stream.native_handle());
  ERR_clear_error();
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

template <class Handler>
void async_teardown(beast::role_type role, TlsSocket &stream, Handler &&handler) {
  beast::error_code ec;
  teardown(role, stream, ec);
  net::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

namespace {

template <class Stream>
class WebSocketSession : public DuplexPeer, public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(HttpServer::Impl &server, Stream stream, std::shared_ptr<DuplexHandler> handler, std::string address,
                   bool loopback)
      : server_(server), ws_(std::move(stream)), handler_(std::move(handler)), address_(std::move(address)),
        loopback_(loopback) {}

  ~WebSocketSession() override { server_.release(address_, loopback_); }

  void run(http::request<http::string_body> req, bool tls) {
    // A dead peer is found by pings: no answer within the idle time ends it.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = server_.limits.ioTimeout;
    timeouts.idle_timeout = 60s;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(
        websocket::stream_base::decorator([tls](websocket::response_type &res) { addSecurityHeaders(res, tls); }));
    ws_.read_message_max(kDuplexMaxMessage);
    ws_.auto_fragment(false);
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (ec) return self->finish();
      self->open_ = true;
      self->handler_->opened(self);
      self->read();
      self->write();
    });
  }

  void send(std::string message, bool binary) override {
    queued_ += message.size();
    net::post(ws_.get_executor(), [self = this->shared_from_this(), m = std::move(message), binary]() mutable {
      if (self->ended_) return;
      self->out_.emplace_back(std::move(m), binary);
      self->write();
    });
  }

  std::size_t queued() const override { return queued_.load(); }

  void close(int code, std::string reason) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (self->ended_ || self->closing_) return;
      self->closing_ = true;
      self->closeReason_.code = static_cast<std::uint16_t>(code);
      self->closeReason_.reason = std::move(reason);
      self->write();
    });
  }

 private:
  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      auto data = self->in_.cdata();
      if (self->handler_)
        self->handler_->received(std::string_view(static_cast<const char *>(data.data()), data.size()),
                                 self->ws_.got_binary());
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  void write() {
    if (!open_ || writing_ || ended_) return;
    if (out_.empty()) {
      if (closing_) {
        writing_ = true;
        ws_.async_close(closeReason_, [self = this->shared_from_this()](beast::error_code) {
          self->writing_ = false;
          self->finish();
        });
      }
      return;
    }
    writing_ = true;
    ws_.binary(out_.front().second);
    ws_.async_write(net::buffer(out_.front().first),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->finish();
                      std::size_t before = self->queued_.fetch_sub(self->out_.front().first.size());
                      std::size_t after = before - self->out_.front().first.size();
                      self->out_.pop_front();
                      if (before > kDuplexHighWater) self->high_ = true;
                      if (self->high_ && after <= kDuplexLowWater) {
                        self->high_ = false;
                        if (self->handler_) self->handler_->drained();
                      }
                      self->write();
                    });
  }

  // Once, whatever ended it: the handler hears of it and lets go; the socket closes.
  void finish() {
    if (ended_) return;
    ended_ = true;
    out_.clear();
    if (auto handler = std::move(handler_)) handler->closed();
    beast::error_code ec;
    auto &socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  HttpServer::Impl &server_;
  websocket::stream<Stream> ws_;
  std::shared_ptr<DuplexHandler> handler_;
  std::string address_;
  bool loopback_;
  beast::flat_buffer in_;
  std::deque<std::pair<std::string, bool>> out_;
  std::atomic<std::size_t> queued_{0};
  websocket::close_reason closeReason_;
  bool open_ = false, writing_ = false, closing_ = false, ended_ = false, high_ = false;
};

}  // namespace

void startWebSocketSession(HttpServer::Impl &server, tcp::socket stream, http::request<http::string_body> req,
                           std::shared_ptr<DuplexHandler> handler, std::string address, bool loopback) {
  auto session = std::make_shared<WebSocketSession<tcp::socket>>(server, std::move(stream), std::move(handler),
                                                                 std::move(address), loopback);
  session->run(std::move(req), false);
}

void startWebSocketSession(HttpServer::Impl &server, TlsSocket stream, http::request<http::string_body> req,
                           std::shared_ptr<DuplexHandler> handler, std::string address, bool loopback) {
  // A terminal mostly waits: its buffers go back after each message.
  stream.releaseBuffersAfterUse(true);
  auto session = std::make_shared<WebSocketSession<TlsSocket>>(server, std::move(stream), std::move(handler),
                                                               std::move(address), loopback);
  session->run(std::move(req), true);
}

}  // namespace vt
