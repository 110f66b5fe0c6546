// TLS straight over a TCP socket, for the server's connections. OpenSSL reads
// and writes the (non-blocking) socket itself and the event loop waits for
// readiness only when OpenSSL asks it to, so a record goes from OpenSSL's own
// buffer to the kernel with no copy in between. With SSL_MODE_RELEASE_BUFFERS
// on the context, a connection between messages holds its session state and
// no buffer at all: thousands of idle connections share a few warm buffers of
// the heap. A connection in steady use may keep its buffers instead (taking
// and giving back two 17 KiB buffers per request costs more than the rest of
// the request's allocations) and give them back once it is idle.
//
// It is an asynchronous stream as Beast wants one (async_read_some,
// async_write_some, get_executor, next_layer). Completions always come through
// the executor, never from inside the call that started the operation.
#pragma once

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vt {

class TlsSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  TlsSocket(tcp::socket socket, SSL_CTX *context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (!ssl_) return;
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    // A write returns once a record is out (write_some), and may be retried
    // from a copy of the same bytes at another address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One read takes whatever the socket holds, not a record header first.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
  }
  TlsSocket(TlsSocket &&other) noexcept : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}
  TlsSocket &operator=(TlsSocket &&) = delete;
  TlsSocket(const TlsSocket &) = delete;
  ~TlsSocket() {
    if (ssl_) SSL_free(ssl_);
  }

  // Off: the record buffers stay from one record to the next until
  // releaseBuffers(). On (the context's default): they go back after each.
  void releaseBuffersAfterUse(bool on) {
    if (!ssl_) return;
    if (on) SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    else SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }
  // Gives the record buffers back now, unless they hold bytes in flight.
  void releaseBuffers() {
    if (ssl_) SSL_free_buffers(ssl_);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket &next_layer() { return socket_; }
  SSL *native_handle() { return ssl_; }

  template <class Handler>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Handler &&handler) {
    return boost::asio::async_compose<Handler, void(error_code)>(Op<Kind::Handshake>{this, {}, {}}, handler, socket_);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers &buffers, Handler &&handler) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if ((first = *it).size()) break;
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(Op<Kind::Read>{this, first, {}}, handler,
                                                                              socket_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers &buffers, Handler &&handler) {
    // Up to a record's worth of the sequence is written at once (an HTTP
    // header and the start of its body in one record and one send). Beast's
    // serializer, which writes the live streams, gives a buffer per header
    // field: some 14 pieces before the first chunk.
    Pieces pieces;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && pieces.count < pieces.items.size(); ++it)
      if (boost::asio::const_buffer b = *it; b.size()) pieces.items[pieces.count++] = b;
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(Op<Kind::Write>{this, {}, pieces},
                                                                              handler, socket_);
  }

 private:
  static constexpr std::size_t kRecord = 16 * 1024;
  enum class Kind { Handshake, Read, Write };
  struct Pieces {
    std::array<boost::asio::const_buffer, 32> items;
    std::size_t count = 0;
  };

  // A record's worth of room per thread, for the threads that write TLS (the
  // event loops) alone. One for every kind of write: a thread_local inside
  // the templated write would be one per instantiation, in every thread.
  static char *gatherBuffer() {
    thread_local std::unique_ptr<std::array<char, kRecord>> buffer;
    if (!buffer) buffer = std::make_unique<std::array<char, kRecord>>();
    return buffer->data();
  }

  template <Kind kind>
  struct Op {
    TlsSocket *self;
    boost::asio::mutable_buffer in;
    Pieces out;
    bool waited = false;

    template <class Self>
    void operator()(Self &op, error_code ec = {}) {
      if (ec) return finish(op, ec, 0);
      SSL *ssl = self->ssl_;
      if (!ssl) return finish(op, boost::asio::error::no_memory, 0);
      ERR_clear_error();
      std::size_t done = 0;
      int r;
      if constexpr (kind == Kind::Handshake) {
        r = SSL_do_handshake(ssl);
      } else if constexpr (kind == Kind::Read) {
        if (in.size() == 0) return finish(op, {}, 0);
        r = SSL_read_ex(ssl, in.data(), in.size(), &done);
      } else {
        {
          if (out.count == 0) return finish(op, {}, 0);
          const void *data = out.items[0].data();
          std::size_t size = out.items[0].size();
          if (out.count > 1 && size < kRecord) {
            // Gathered anew on every attempt, so a retry offers the same bytes.
            char *gather = gatherBuffer();
            size = 0;
            for (std::size_t i = 0; i < out.count && size < kRecord; ++i) {
              std::size_t n = std::min(out.items[i].size(), kRecord - size);
              std::memcpy(gather + size, out.items[i].data(), n);
              size += n;
            }
            data = gather;
          }
          r = SSL_write_ex(ssl, data, size, &done);
        }
      }
      if (r == 1) return finish(op, {}, done);
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ: waited = true; return self->socket_.async_wait(tcp::socket::wait_read, std::move(op));
        case SSL_ERROR_WANT_WRITE:
          waited = true;
          return self->socket_.async_wait(tcp::socket::wait_write, std::move(op));
        case SSL_ERROR_ZERO_RETURN: return finish(op, boost::asio::error::eof, 0);
        case SSL_ERROR_SYSCALL: {
          int e = errno;
          if (ERR_peek_error() == 0)
            return finish(
                op, e ? error_code(e, boost::system::system_category()) : boost::asio::ssl::error::stream_truncated, 0);
          [[fallthrough]];
        }
        default:
          return finish(op, error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()), 0);
      }
    }

    // A result found at once still reaches the handler through the executor.
    template <class Self>
    void finish(Self &op, error_code ec, std::size_t n) {
      if (waited) return complete(op, ec, n);
      auto executor = self->socket_.get_executor();
      boost::asio::post(executor, [op = std::move(op), ec, n]() mutable { complete(op, ec, n); });
    }

    template <class Self>
    static void complete(Self &op, error_code ec, std::size_t n) {
      if constexpr (kind == Kind::Handshake) op.complete(ec);
      else op.complete(ec, n);
    }
  };

  tcp::socket socket_;
  SSL *ssl_;
};

}  // namespace vt
