// What every handler sees: the request, the reply, and the request body as
// a reader that is only drained when the handler asks for it (so nothing is
// buffered for a client that the session check turns away). These are the
// panel's own types; no feature ever sees the HTTP library under them.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace vt {

// Header fields in the order they came or were set; names compare without
// regard to letter case.
// Header field names compare without regard to case.
bool sameFieldName(std::string_view a, std::string_view b);

class Headers {
 public:
  // The first value of a field, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as the client sent it
  std::string path;    // decoded, without the query
  std::string query;   // as sent, without "?"
  std::string scheme;  // "https" or "http" of an absolute-form target, else empty
  Headers headers;
  // The client's address: the connection's peer, or behind a trusted proxy
  // the last X-Forwarded-For entry. The login throttle, the audit log and
  // the log lines use this one.
  std::string remoteAddr;
  std::string peerAddr;                        // the connection's own peer
  bool viaTrustedProxy = false;                // the peer is one of config.json's "trusted_proxies"
  std::optional<std::uint64_t> contentLength;  // as announced; nullopt for chunked or none
  bool tls = false;
  bool webSocket = false;  // a WebSocket handshake (Upgrade: websocket on a GET)

  std::string_view header(std::string_view name) const { return headers.get(name); }
  bool hasHeader(std::string_view name) const { return headers.has(name); }
  // A decoded query parameter, or nullopt.
  std::optional<std::string> queryParam(std::string_view name) const;
};

// A reply body produced over time on the event loop for as long as the client
// stays (the live log). All calls come from the connection's loop thread.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Whatever is ready to send now (may be empty). When it returns empty, the
  // source calls `wake` (from any thread, at most once per call) as soon as
  // more is ready.
  virtual std::string pull(std::function<void()> wake) = 0;
  // What to send when nothing came for idleInterval() (a heartbeat).
  virtual std::string idle() = 0;
  virtual std::chrono::milliseconds idleInterval() const = 0;
  // The stream ended: the client went away or a write failed. Called once.
  virtual void finished() = 0;
  // True once everything has been pulled: the reply ends (a job's stream
  // after its end). A stream that never ends keeps the default.
  virtual bool ended() const { return false; }
};

// The server's end of an open WebSocket, handed to a DuplexHandler. Every
// call may come from any thread; nothing blocks.
class DuplexPeer {
 public:
  virtual ~DuplexPeer() = default;
  // Queues a message: binary (bytes as they are) or text (UTF-8).
  virtual void send(std::string message, bool binary) = 0;
  // Bytes queued and not yet written to the client (counted from send()).
  virtual std::size_t queued() const = 0;
  // Closes with a status code (1000 normal, 4000-4999 the panel's own) once
  // what is queued is written.
  virtual void close(int code, std::string reason) = 0;
};

// Past this many bytes queued to a client, a producer should wait for
// DuplexHandler::drained before sending more.
inline constexpr std::size_t kDuplexHighWater = 1024 * 1024;
inline constexpr std::size_t kDuplexLowWater = 256 * 1024;
inline constexpr std::size_t kDuplexMaxMessage = 64 * 1024;  // a longer incoming message closes the connection

// What a handler puts in Response::upgrade to accept a WebSocket handshake.
// The calls come from the connection's loop thread, in order.
class DuplexHandler {
 public:
  virtual ~DuplexHandler() = default;
  // The handshake is done: from here on the peer carries messages.
  virtual void opened(std::shared_ptr<DuplexPeer> peer) = 0;
  virtual void received(std::string_view message, bool binary) = 0;
  // The queue fell to kDuplexLowWater after it had passed kDuplexHighWater.
  virtual void drained() {}
  // The connection ended (either side closed, a failure, or the handshake
  // failed before opened). Called once; the handler should let go of the peer.
  virtual void closed() = 0;
};

// A reply body read from an open file while it is sent (downloads): literal
// text and spans of the file, in order. The file is closed with the reply.
struct FileBody {
  struct Piece {
    std::string text;  // sent as is when `length` is 0
    std::uint64_t offset = 0, length = 0;
  };
  int fd = -1;
  std::vector<Piece> pieces;

  explicit FileBody(int fd) : fd(fd) {}
  FileBody(const FileBody &) = delete;
  FileBody &operator=(const FileBody &) = delete;
  ~FileBody();
  std::uint64_t size() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Bytes that outlive the reply (the compiled-in files); used instead of
  // `body` when set, so nothing is copied.
  std::optional<std::string_view> staticBody;
  std::shared_ptr<StreamSource> stream;  // a chunked reply for as long as the source goes on
  std::shared_ptr<FileBody> file;        // used instead of `body` when set
  // Set (with status 101) to accept a WebSocket handshake: the connection
  // becomes a WebSocket served by this handler. Ignored for any other request.
  std::shared_ptr<DuplexHandler> upgrade;

  void setHeader(std::string_view name, std::string_view value) { headers.set(name, value); }
  void addHeader(std::string_view name, std::string_view value) { headers.add(name, value); }
  void setContent(std::string content, std::string_view contentType);
  std::string_view content() const { return staticBody ? *staticBody : std::string_view(body); }
};

// A request body that could not be read: the status to answer and why.
struct BodyError {
  int status;  // 413 too large, 400 broken or cut short
  std::string message;
};

inline constexpr std::size_t kMaxJsonBody = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxDiscardedBody = 64 * 1024;

// The request body, read on demand from the connection. Reading blocks the
// calling (worker) thread while the event loop fills it.
class Body {
 public:
  // The connection's side: reads the next piece (empty at the end), or fails.
  using Source = std::function<std::expected<std::string, BodyError>(std::size_t limit)>;

  Body() = default;
  explicit Body(Source source) : source_(std::move(source)) {}
  // A body the connection read whole before the handler ran (or the reason it
  // could not): read() and stream() hand it over, bounded by their own limit.
  explicit Body(std::expected<std::string, BodyError> whole) : whole_(std::move(whole)) {}
  // The whole body; 413 when it exceeds `limit` bytes (announced or counted).
  std::expected<std::string, BodyError> read(std::size_t limit = kMaxJsonBody) const;
  // The body in pieces as they arrive, for bodies too large to hold; `piece`
  // returns false to stop. `limit` bounds the whole.
  std::expected<void, BodyError> stream(std::size_t limit, const std::function<bool(std::string_view)> &piece) const;
  bool consumed() const { return consumed_; }
  // The whole body when a read() got it; nullptr when it was not read,
  // streamed, or failed. Lets a wrapper look at what the handler read.
  const std::string *readText() const { return cached_ && *cached_ ? &**cached_ : nullptr; }

 private:
  Source source_;
  mutable std::optional<std::expected<std::string, BodyError>> whole_;
  mutable bool consumed_ = false;
  mutable std::optional<std::expected<std::string, BodyError>> cached_;
};

using Handler = std::function<void(const Request &, Response &, const Body &)>;

// Content-Type application/json, one JSON value and a line feed.
void replyJson(Response &res, int status, const Json &value);
void replyJson(Response &res, int status, const JsonTable &value);
// Content-Type text/plain; charset=utf-8, the message and a line feed.
void replyText(Response &res, int status, std::string_view message);
// The {"status":outcome,"message":message} reply ("success", "error" ...),
// followed by the members of `more` in their order.
void replyResult(Response &res, int status, std::string_view outcome, std::string_view message,
                 const Json &more = Json::object());
// The {"status":"error","message":...} reply.
void replyError(Response &res, int status, std::string_view message);
// A body that could not be read, as plain text with its status.
void replyBodyError(Response &res, const BodyError &error);
void redirect(Response &res, int status, const std::string &location);

// The browser says that a page of another site sent the request
// (Sec-Fetch-Site: cross-site).
bool sentCrossSite(const Request &req);
// The refusal of a request that another site's page sent: 403 CROSS_ORIGIN_REQUEST.
void refuseCrossOrigin(Response &res);

// A request target split and decoded: the origin form "/path?query", or the
// absolute form "http://host/path?query" a client sends to a proxy. nullopt
// for anything else, and for a path that decodes to a NUL byte.
struct Target {
  std::string path, query, scheme;
};
std::optional<Target> decodeTarget(std::string_view target);

// An address or a range of them in CIDR form ("127.0.0.0/8", "::1",
// "fd00::/8"); IPv4 inside IPv6 ("::ffff:10.0.0.1") counts as IPv4.
struct AddressRange {
  std::array<unsigned char, 16> bytes{};
  unsigned bits = 0;  // of the 32 (IPv4) or 128 (IPv6) that must match
  bool v4 = false;
};
std::optional<AddressRange> parseAddressRange(std::string_view text);
bool inRanges(std::string_view address, const std::vector<AddressRange> &ranges);

// An address as the panel writes it: IPv4 in dotted form (also when it came
// inside IPv6), IPv6 in its short form; nullopt when it is not an address.
std::optional<std::string> normalAddress(std::string_view text);

// Fills remoteAddr, peerAddr and viaTrustedProxy for a request from `peer`:
// when the peer is trusted, the client is the last X-Forwarded-For entry (the
// one the nearest proxy added); without a usable entry it stays the peer.
void setClientAddress(Request &req, std::string_view peer, const std::vector<AddressRange> &trustedProxies);

// The value of a cookie of the request, or nullopt.
std::optional<std::string> getCookie(const Request &req, std::string_view name);

// The standard reason phrase of a status code.
std::string_view statusReason(int status);

}  // namespace vt
