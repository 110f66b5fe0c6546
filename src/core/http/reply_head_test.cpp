/*
 * Checks the hand-written reply head against Beast's serializer, byte for byte, over several
 * versions, statuses and header sets. `beastHead` builds the reference from the same `ReplyHead`.
 * A last test gives the exact text for a case where the handler's own fields must give way.
 */
#include "core/http/reply_head.h"

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace http = boost::beast::http;

namespace {

// What Beast's serializer writes for the same reply, as the server sent
// replies before it wrote heads itself.
std::string beastHead(const vt::ReplyHead &h) {
  http::response<http::empty_body> m;
  m.version(h.version);
  m.result(static_cast<unsigned>(h.status));
  m.reason(vt::statusReason(h.status));
  // `insert` keeps repeated fields, where `set` would leave one Set-Cookie of two. The pointer is
  // used unchecked, so each row must supply headers.
  for (const auto &[name, value] : *h.headers) m.insert(name, value);
  for (const auto &s : vt::kSecurityHeaders)
    if ((!s.tlsOnly || h.tls) && m.find(s.name) == m.end()) m.set(s.name, s.value);
  if (h.contentLength) m.content_length(*h.contentLength);
  // This has to follow the version, which decides whether keep-alive or close needs a Connection
  // field.
  m.keep_alive(h.keepAlive);
  http::response_serializer<http::empty_body> sr(m);
  std::string out;
  boost::beast::error_code ec;
  // The serializer hands out the head as a series of buffers and moves on only when they are
  // consumed; without `consume` the loop would not end.
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code &, const auto &buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char *>(b.data()), b.size());
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

}  // namespace

TEST(ReplyHead, SameBytesAsBeastWrote) {
  vt::Headers plain;
  plain.add("Content-Type", "text/javascript; charset=utf-8");
  plain.add("ETag", "\"92ced6b0c591\"");
  vt::Headers own;  // a handler's own policy and a repeated field
  own.add("Content-Security-Policy", "default-src 'self'");
  own.add("Set-Cookie", "a=1");
  own.add("Set-Cookie", "b=2");
  struct Row {
    unsigned version;
    int status;
    const vt::Headers *headers;
    std::optional<std::uint64_t> length;
    bool keepAlive, tls;
  } rows[] = {
      {11, 200, &plain, 7252, true, false},
      {11, 200, &plain, 7252, true, true},
      {11, 404, &own, 0, false, true},
      {10, 200, &plain, 12, true, false},
      {10, 500, &own, 3, false, false},
      {11, 304, &plain, std::nullopt, true, true},
      {11, 204, &own, std::nullopt, false, false},
  };
  for (const auto &r : rows) {
    vt::ReplyHead h{r.version, r.status, r.headers, r.length, r.keepAlive, r.tls};
    EXPECT_EQ(vt::replyHead(h), beastHead(h)) << r.version << " " << r.status << " keep-alive " << r.keepAlive;
  }
}

TEST(ReplyHead, TheConnectionDecidesConnectionAndLength) {
  vt::Headers h;
  // Both fields contradict the reply built below: they must vanish in favour of "close" and a
  // length of 5, and neither may appear twice.
  h.add("Connection", "keep-alive");
  h.add("Content-Length", "99");
  h.add("Content-Type", "text/event-stream");
  std::string out = vt::replyHead({11, 200, &h, 5, false, false});
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
}
