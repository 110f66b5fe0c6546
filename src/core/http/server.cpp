// The listener: the event loops, the acceptor that hands each new connection
// to the next loop, the sweep of each loop, and the connection counts.
#include "core/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <openssl/ssl.h>

#include "core/base/config.h"
#include "core/http/server_internal.h"

namespace vt {

using namespace std::chrono_literals;

namespace {

bool isLoopback(const net::ip::address &a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

std::vector<AddressRange> parseRanges(const std::vector<std::string> &texts, std::string *bad = nullptr) {
  std::vector<AddressRange> out;
  for (const auto &t : texts) {
    if (auto r = parseAddressRange(t)) out.push_back(*r);
    else if (bad && bad->empty()) *bad = t;
  }
  return out;
}

std::string addressText(const net::ip::address &a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

bool isLoopbackText(const std::string &text) {
  beast::error_code ec;
  auto a = net::ip::make_address(text, ec);
  return !ec && isLoopback(a);
}

std::vector<AddressRange> defaultTrustedProxies() { return parseRanges(defaultConfig().TrustedProxies); }

void HttpServer::Impl::accept() {
  Loop &target = *loops[nextLoop++ % loops.size()];
  acceptor->async_accept(target.ioc, [this, &target](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, say: wait a little instead of spinning.
      acceptPause->expires_after(100ms);
      acceptPause->async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    beast::error_code addrEc;
    auto endpoint = socket.remote_endpoint(addrEc);
    if (!addrEc) {
      bool loopback = isLoopback(endpoint.address());
      std::string address = addressText(endpoint.address());
      std::shared_ptr<ConnectionBase> shed;
      if (admit(address, loopback, shed)) {
        net::post(target.ioc, [this, &target, s = std::move(socket), address = std::move(address), loopback]() mutable {
          startHttpSession(*this, target, std::move(s), std::move(address), loopback);
        });
      }
      // Over the limits: the socket closes as it goes out of scope.
      if (shed) shed->shed();
    }
    accept();
  });
}

void HttpServer::Impl::sweep(Loop &loop) {
  loop.sweeper.expires_after(1s);
  loop.sweeper.async_wait([this, &loop](beast::error_code ec) {
    if (ec) return;
    auto now = Clock::now();
    std::erase_if(loop.connections, [now](std::weak_ptr<ConnectionBase> &weak) {
      auto conn = weak.lock();
      if (!conn) return true;
      conn->expireIfDue(now);
      return false;
    });
    workers.nudge();
    sweep(loop);
  });
}

HttpServer::HttpServer(const Router &router, ServerLimits limits) : impl_(std::make_unique<Impl>(router, limits)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<void, std::string> HttpServer::listen(const std::string &port, const std::string &host) {
  int number = -1;
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos)
    number = std::stoi(port);
  if (number < 0 || number > 65535) return std::unexpected("listen tcp: address " + port + ": invalid port");

  // Thousands of idle clients need thousands of descriptors.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto &ioc = impl_->loops[0]->ioc;
  auto tryBind = [&](const net::ip::address &addr) -> beast::error_code {
    beast::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    tcp::endpoint endpoint(addr, static_cast<unsigned short>(number));
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (addr.is_v6()) acceptor->set_option(net::ip::v6_only(false), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return ec;
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    impl_->acceptor = std::move(acceptor);
    return {};
  };
  beast::error_code ec;
  if (!host.empty()) {
    auto addr = net::ip::make_address(host, ec);
    if (!ec) ec = tryBind(addr);
  } else {
    // Both address families where the machine has IPv6, else IPv4 alone.
    ec = tryBind(net::ip::address_v6::any());
    if (ec && ec != net::error::address_in_use) ec = tryBind(net::ip::address_v4::any());
  }
  if (ec) return std::unexpected("listen tcp :" + port + ": bind: " + ec.message());
  impl_->acceptPause = std::make_unique<net::steady_timer>(ioc);
  return {};
}

std::expected<void, std::string> HttpServer::trustProxies(const std::vector<std::string> &ranges) {
  std::string bad;
  auto parsed = parseRanges(ranges, &bad);
  if (!bad.empty())
    return std::unexpected("config.json: \"trusted_proxies\": \"" + bad +
                           "\" is not an address or an address/prefix range");
  impl_->trustedProxies = std::move(parsed);
  return {};
}

std::expected<void, std::string> HttpServer::useTls(const TlsFiles &files) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  // TLS 1.2 and 1.3 only. In TLS 1.2 only AEAD suites with forward secrecy
  // (every TLS 1.3 suite is one): no CBC, whose padding checks leak timing.
  // The server's order wins, so a client cannot talk it down to its last choice.
  SSL_CTX *native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A connection between messages holds no record buffers: they are taken
  // from the heap for each record and given back, so thousands of idle
  // connections share a few warm buffers instead of each keeping its own.
  // An HTTP connection keeps them while in use and gives them back once idle
  // (core/tls_socket.h).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(native, std::string(kTls12Ciphers).c_str()) != 1)
    return std::unexpected(std::string("TLS: no usable TLS 1.2 cipher suite"));
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::single_dh_use |
                   SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  beast::error_code ec;
  ctx->use_certificate_chain_file(files.cert, ec);
  if (ec) return std::unexpected("TLS certificate " + files.cert + ": " + ec.message());
  ctx->use_private_key_file(files.key, net::ssl::context::pem, ec);
  if (ec) return std::unexpected("TLS key " + files.key + ": " + ec.message());
  impl_->tls = std::move(ctx);
  return {};
}

unsigned short HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

void HttpServer::start() {
  impl_->accept();
  for (auto &loop : impl_->loops) {
    impl_->sweep(*loop);
    loop->thread = std::thread([&ioc = loop->ioc] { ioc.run(); });
  }
}

void HttpServer::run() {
  impl_->accept();
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    impl_->sweep(*impl_->loops[i]);
    impl_->loops[i]->thread = std::thread([&ioc = impl_->loops[i]->ioc] { ioc.run(); });
  }
  impl_->sweep(*impl_->loops[0]);
  impl_->loops[0]->ioc.run();
}

void HttpServer::stop() {
  if (!impl_) return;
  for (auto &loop : impl_->loops) loop->ioc.stop();
  for (auto &loop : impl_->loops)
    if (loop->thread.joinable()) loop->thread.join();
  // A handler still running on a worker holds its connection, whose end
  // reaches into the server's counts: let it finish before those go.
  impl_->workers.waitIdle(std::chrono::seconds(5));
}

std::string serve(const std::string &port, const Router &router, const std::optional<TlsFiles> &tls) {
  ServerLimits limits;
  // A smaller cap lets the tests fill the server in a moment.
  if (const char *cap = std::getenv("VT_MAX_CONNECTIONS"); cap && std::atoll(cap) > 0)
    limits.maxConnections = static_cast<std::size_t>(std::atoll(cap));
  HttpServer server(router, limits);
  if (auto trusted = server.trustProxies(appConfig.TrustedProxies); !trusted) return trusted.error();
  if (tls)
    if (auto ready = server.useTls(*tls); !ready) return ready.error();
  if (auto listening = server.listen(port); !listening) return listening.error();
  server.run();
  return "listen tcp :" + port + ": server stopped";
}

}  // namespace vt
