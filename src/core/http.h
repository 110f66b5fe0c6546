// What every handler sees: the request, the reply, and the request body as
// a reader that is only drained when the handler asks for it (so nothing is
// buffered for a client that the session check turns away).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "core/json.h"

namespace vt {

using Request = httplib::Request;
using Response = httplib::Response;

inline constexpr std::size_t kMaxJsonBody = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxDiscardedBody = 64 * 1024;

class Body {
 public:
  Body() = default;
  explicit Body(const httplib::ContentReader *reader) : reader_(reader) {}
  // The whole body; an error when it cannot be read or exceeds `limit` bytes.
  std::expected<std::string, std::string> read(std::size_t limit = kMaxJsonBody) const;
  // After the reply: reads and drops a body that no handler asked for, so
  // that the connection's next request starts where it should. A body
  // larger than `limit` (or of unknown size) is not waited for; the client
  // is told to close the connection instead.
  void discardUnread(const Request &req, Response &res, std::size_t limit) const;

 private:
  const httplib::ContentReader *reader_ = nullptr;
  mutable std::optional<std::expected<std::string, std::string>> cached_;
};

using Handler = std::function<void(const Request &, Response &, const Body &)>;

// Content-Type application/json, one JSON value and a line feed.
void replyJson(Response &res, int status, const Json &value);
void replyJson(Response &res, int status, const JsonTable &value);
// Content-Type text/plain; charset=utf-8, the message and a line feed.
void replyText(Response &res, int status, std::string_view message);
// The {"status":"error","message":...} reply.
void replyError(Response &res, int status, std::string_view message);
void redirect(Response &res, int status, const std::string &location);

// The value of a cookie of the request, or nullopt.
std::optional<std::string> getCookie(const Request &req, std::string_view name);

}  // namespace vt
