// Inside the HTTP server: what the listener (server.cpp) and the HTTP
// session (http_session.cpp) share. Nothing outside core/server* includes it.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/http/client_key.h"
#include "core/http/reply_head.h"
#include "core/http/server.h"
#include "core/http/tls_socket.h"
#include "core/http/worker_pool.h"

namespace vt {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// What a loop's sweep sees of a connection, whatever carries it.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void expireIfDue(Clock::time_point now) = 0;
  // Closes the connection on its own loop (called from any thread) if it is
  // still waiting for a request: its place goes to a newcomer.
  virtual void shed() = 0;
  // Its place in the server's list of connections waiting for a request (under countsMu).
  std::optional<std::list<std::weak_ptr<ConnectionBase>>::iterator> waitingAt;
};

// One event loop: its thread, its connections and the sweep that closes
// those whose deadline has passed.
struct Loop {
  net::io_context ioc{1};
  net::steady_timer sweeper{ioc};
  std::vector<std::weak_ptr<ConnectionBase>> connections;
  std::thread thread;
};

bool isLoopbackText(const std::string &text);
// The trusted proxies of the default configuration (none).
std::vector<AddressRange> defaultTrustedProxies();

struct HttpServer::Impl {
  const Router &router;
  ServerLimits limits;
  // Connections still count themselves out while the loops below go away.
  std::mutex countsMu;
  std::unordered_map<std::string, std::size_t> perAddress;  // by clientKey: an IPv6 /64 is one client
  std::size_t total = 0;
  // Connections that have not yet sent a whole request (a new one, or one
  // between requests), longest waiting first: a full server sheds the first.
  std::list<std::weak_ptr<ConnectionBase>> waiting;
  // How far shedding may take the count past the cap while the shed ones close.
  static constexpr std::size_t kShedSlack = 64;

  WorkerPool workers;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> acceptPause;
  std::size_t nextLoop = 0;
  // Set when the panel serves HTTPS.
  std::unique_ptr<net::ssl::context> tls;
  // Peers whose X-Forwarded-For names the client.
  std::vector<AddressRange> trustedProxies = defaultTrustedProxies();

  Impl(const Router &r, ServerLimits l) : router(r), limits(l), workers(l.maxWorkers) {
    unsigned n = limits.loops ? limits.loops : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  }

  // Counts a new connection; false when its client or the server is full.
  // A full server makes room: the connection that has waited longest for a
  // request is handed back in `shed`, to be shed once the lock is released,
  // so that a newcomer always gets in.
  bool admit(const std::string &address, bool loopback, std::shared_ptr<ConnectionBase> &shed) {
    std::lock_guard lock(countsMu);
    std::string key = loopback ? std::string() : clientKey(address);
    if (!loopback) {
      auto it = perAddress.find(key);
      if (it != perAddress.end() && it->second >= limits.maxConnectionsPerAddress) return false;
    }
    if (total >= limits.maxConnections) {
      if (total >= limits.maxConnections + kShedSlack) return false;
      // One whose last owner is going away is left to its destructor, which takes it out of the list.
      for (auto it = waiting.begin(); it != waiting.end() && !shed; ++it) {
        if (auto conn = it->lock()) {
          conn->waitingAt.reset();
          waiting.erase(it);
          shed = std::move(conn);
          break;
        }
      }
      if (!shed) return false;
    }
    if (!loopback) ++perAddress[key];
    ++total;
    return true;
  }

  // The connection waits for a request from now on (it goes to the end of the list).
  void markWaiting(const std::shared_ptr<ConnectionBase> &conn) {
    std::lock_guard lock(countsMu);
    if (conn->waitingAt) waiting.erase(*conn->waitingAt);
    conn->waitingAt = waiting.insert(waiting.end(), conn);
  }

  void unmarkWaiting(ConnectionBase &conn) {
    std::lock_guard lock(countsMu);
    if (!conn.waitingAt) return;
    waiting.erase(*conn.waitingAt);
    conn.waitingAt.reset();
  }

  // Counts a request in flight for a client behind a trusted proxy (its
  // connection came from the proxy, so the count at accept saw the proxy).
  bool admitClient(const std::string &address) {
    std::lock_guard lock(countsMu);
    auto &n = perAddress[clientKey(address)];
    if (n >= limits.maxConnectionsPerAddress) {
      if (n == 0) perAddress.erase(clientKey(address));
      return false;
    }
    ++n;
    return true;
  }

  void releaseClient(const std::string &address) {
    std::lock_guard lock(countsMu);
    auto it = perAddress.find(clientKey(address));
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  }

  void release(const std::string &address, bool loopback) {
    std::lock_guard lock(countsMu);
    --total;
    if (!loopback) {
      auto it = perAddress.find(clientKey(address));
      if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    }
  }

  void accept();
  void sweep(Loop &loop);
};

// Headers on every reply, unless the handler set its own: no type sniffing,
// no referrer beyond the panel, no framing (a page's own policy says
// frame-ancestors too), and over TLS a year of HTTPS only.
template <class Message>
void addSecurityHeaders(Message &m, bool tls) {
  for (const auto &s : kSecurityHeaders)
    if ((!s.tlsOnly || tls) && m.find(s.name) == m.end()) m.set(s.name, s.value);
}

// Takes over a connection whose handler accepted a WebSocket handshake and answers the handshake.
void startWebSocketSession(HttpServer::Impl &server, tcp::socket stream, http::request<http::string_body> req,
                           std::shared_ptr<DuplexHandler> handler, std::string address, bool loopback);
void startWebSocketSession(HttpServer::Impl &server, TlsSocket stream, http::request<http::string_body> req,
                           std::shared_ptr<DuplexHandler> handler, std::string address, bool loopback);

// Starts serving a new connection on its loop (plain, or TLS when the server has a context).
void startHttpSession(HttpServer::Impl &server, Loop &loop, tcp::socket socket, std::string address, bool loopback);

}  // namespace vt
