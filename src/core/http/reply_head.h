// A reply's head as it goes on the wire: the status line, the header fields
// and the blank line, written into one buffer (one allocation per reply, and
// one piece for the socket to send with the start of the body).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/http/http.h"

namespace vt {

// Every reply carries these unless its handler set the field itself;
// Strict-Transport-Security only over TLS.
struct SecurityHeader {
  std::string_view name, value;
  bool tlsOnly = false;
};
inline constexpr SecurityHeader kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "same-origin"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"Strict-Transport-Security", "max-age=31536000", true},
};

struct ReplyHead {
  unsigned version = 11;  // 10 or 11, as the request came
  int status = 200;
  const Headers *headers = nullptr;
  // Absent for a reply that has no body by its status (1xx, 204, 304).
  std::optional<std::uint64_t> contentLength;
  bool keepAlive = true;
  bool tls = false;
};

// The handler's fields in their order, the security fields it did not set,
// Content-Length, then Connection as the version and keepAlive want it
// ("close" on HTTP/1.1, "keep-alive" on HTTP/1.0). A handler's own
// Connection field is left out: the connection decides.
std::string replyHead(const ReplyHead &head);

}  // namespace vt
