// The HTTP listener: event loops (one thread per core) own the connections;
// handlers that may block run on a pool of worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/router.h"

namespace vt {

struct ServerLimits {
  std::size_t maxRequestLine = 8 * 1024;       // 414 beyond
  std::size_t maxHeaderBlock = 16 * 1024;      // 431 beyond
  std::size_t maxHeaderFields = 100;           // 431 beyond
  std::chrono::seconds headerDeadline{10};     // for a started request's header to arrive
  std::chrono::seconds idleTimeout{30};        // a kept-alive connection with no request
  std::chrono::seconds ioTimeout{30};          // a read or write that makes no progress
  std::size_t maxConnectionsPerAddress = 256;  // loopback exempt
  std::size_t maxConnections = 4096;
  std::size_t maxWorkers = 128;  // beyond, handlers wait in a queue
  unsigned loops = 0;            // event-loop threads; 0 = one per core
};

// The TLS 1.2 suites served, in the server's order of preference: ECDHE with
// AES-GCM or ChaCha20-Poly1305. TLS 1.3 keeps the library's suites (all AEAD).
inline constexpr std::string_view kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A PEM certificate chain and its private key.
struct TlsFiles {
  std::string cert, key;
};

class HttpServer {
 public:
  explicit HttpServer(const Router &router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Binds all interfaces (or `host`) on the port; the error text when it can't.
  std::expected<void, std::string> listen(const std::string &port, const std::string &host = "");
  unsigned short port() const;
  // Peers (addresses or CIDR ranges) whose X-Forwarded-For names the client
  // (before start or run); by default the loopback addresses. The error names
  // an entry that is neither.
  std::expected<void, std::string> trustProxies(const std::vector<std::string> &ranges);
  // Serves HTTPS from here on (before start or run); the error text when the files don't load.
  std::expected<void, std::string> useTls(const TlsFiles &files);
  // Serves on the calling thread and the other loop threads until stop().
  void run();
  // Serves on background threads (tests); stop() ends them.
  void start();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Serves until the listener fails; returns the reason. With tls, over HTTPS.
std::string serve(const std::string &port, const Router &router, const std::optional<TlsFiles> &tls = std::nullopt);

}  // namespace vt
