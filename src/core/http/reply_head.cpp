/*
 * Appends a reply's head to one string in wire order, leaving out the handler's Connection and
 * Content-Length because both are derived from the `ReplyHead` itself.
 */
#include "core/http/reply_head.h"

#include <charconv>

namespace vt {

std::string replyHead(const ReplyHead &h) {
  std::string out;
  out.reserve(512);
  out += h.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // Reused for the status and the length; 24 characters hold any 64-bit number, which needs at
  // most 20 digits.
  char number[24];
  auto [end, ec] = std::to_chars(number, number + sizeof number, h.status);
  out.append(number, end);
  out += ' ';
  out += statusReason(h.status);
  out += "\r\n";
  auto field = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  if (h.headers) {
    for (const auto &[name, value] : *h.headers)
      if (!sameFieldName(name, "Connection") && !sameFieldName(name, "Content-Length")) field(name, value);
  }
  for (const auto &s : kSecurityHeaders)
    if ((!s.tlsOnly || h.tls) && !(h.headers && h.headers->has(s.name))) field(s.name, s.value);
  if (h.contentLength) {
    auto [e, err] = std::to_chars(number, number + sizeof number, *h.contentLength);
    field("Content-Length", std::string_view(number, static_cast<std::size_t>(e - number)));
  }
  // Only the departure from a version's default is written: HTTP/1.1 persists unless told
  // otherwise, HTTP/1.0 closes.
  if (h.version == 10 && h.keepAlive) field("Connection", "keep-alive");
  if (h.version != 10 && !h.keepAlive) field("Connection", "close");
  out += "\r\n";
  return out;
}

}  // namespace vt
