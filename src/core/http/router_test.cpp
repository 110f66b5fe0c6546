/*
 * Checks how a request is taken apart and judged before its handler runs: decoding the target,
 * choosing the route, finding the client behind a proxy, refusing cross-origin changes and
 * bounding the body. The functions are called directly on requests filled in by hand, with no
 * server or socket. Many tests walk a table of rows and name the failing input, so a new case is
 * often one more row.
 */
#include "core/http/router.h"

#include <gtest/gtest.h>

using namespace std::chrono;

// A trailing slash survives, as in "/static/vs/" and "/a//b/./", while "/a/b/.." ends in a removed
// segment and gives "/a" without one. Climbing above the root stops at the root.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Row {
    const char *in, *want;
  } rows[] = {
      {"/", "/"},
      {"", "/"},
      {"/processes", "/processes"},
      {"//processes", "/processes"},
      {"/a/../processes", "/processes"},
      {"/./static/x.js", "/static/x.js"},
      {"/static/vs/", "/static/vs/"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a//b/./", "/a/b/"},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::cleanPath(row.in), row.want) << row.in;
}

TEST(Router, MatchesExactPathsThenTheStaticTreeThenTheCatchAll) {
  vt::Handler none = [](const vt::Request &, vt::Response &, const vt::Body &) {};
  vt::Router router({{"/static/", none}, {"/login", none}, {"/", none}, {"/api/logs", none}});
  struct Row {
    const char *path, *want;
  } rows[] = {
      {"/login", "/login"},           {"/login/", "/"},  {"/api/logs", "/api/logs"}, {"/api/logs/read", "/"},
      {"/static/a/b.js", "/static/"}, {"/staticx", "/"}, {"/no/such/page", "/"},
  };
  // The result of match is dereferenced unchecked, which holds because "/" takes what no other
  // route does: "/login/" is not "/login", and "/staticx" lacks the slash that ends "/static/".
  for (const auto &row : rows) EXPECT_EQ(router.match(row.path)->path, row.want) << row.path;
}

TEST(SlowRequestLine, OnlyStrictlyAboveOneHundredMilliseconds) {
  EXPECT_EQ(vt::slowRequestLine("GET", "/x", 100ms), "");
  EXPECT_EQ(vt::slowRequestLine("GET", "/x", 100ms + 1ns), "[SLOW] GET /x took 100.000001ms\n");
  EXPECT_EQ(vt::slowRequestLine("POST", "/api/logout", 64250ms), "[SLOW] POST /api/logout took 1m4.25s\n");
  // The line break in the path comes out as a backslash and an n, so one request cannot produce a
  // second log line.
  EXPECT_EQ(vt::slowRequestLine("GET", "/a\n[SLOW] b", 1s), "[SLOW] GET /a\\n[SLOW] b took 1s\n");
}

// GET and HEAD pass even from another site. A POST with neither header passes too, while an Origin
// of "null", or one that differs from Host only in the port (6433 against 6432), is refused.
TEST(CrossOrigin, RefusesStateChangesFromOtherSites) {
  struct Row {
    const char *method, *origin, *fetchSite;
    bool refused;
  } rows[] = {
      {"POST", nullptr, nullptr, false},
      {"POST", "http://panel.example:6432", nullptr, false},
      {"POST", "http://PANEL.example:6432", "same-origin", false},
      {"POST", "http://evil.example", nullptr, true},
      {"POST", "http://panel.example:6433", nullptr, true},
      {"POST", "null", nullptr, true},
      {"DELETE", nullptr, "cross-site", true},
      {"GET", "http://evil.example", "cross-site", false},
      {"HEAD", "http://evil.example", nullptr, false},
  };
  for (const auto &row : rows) {
    vt::Request req;
    req.method = row.method;
    req.headers.add("Host", "panel.example:6432");
    if (row.origin) req.headers.add("Origin", row.origin);
    if (row.fetchSite) req.headers.add("Sec-Fetch-Site", row.fetchSite);
    EXPECT_EQ(vt::isCrossOriginRequest(req), row.refused) << row.method << " " << (row.origin ? row.origin : "-");
  }
}

// Behind a proxy that rewrites Host, the browser's Sec-Fetch-Site decides;
// without it, a trusted proxy's X-Forwarded-Host stands for Host.
TEST(CrossOrigin, BehindAReverseProxy) {
  struct Row {
    const char *origin, *fetchSite, *forwardedHost;
    bool trusted, refused;
  } rows[] = {
      {"https://panel.example", "same-origin", nullptr, false, false},
      {"https://panel.example", "none", nullptr, false, false},
      {"https://panel.example", "same-site", nullptr, true, true},
      {"https://panel.example", "cross-site", "panel.example", true, true},
      {"https://panel.example", nullptr, "panel.example", true, false},
      {"https://panel.example", nullptr, "other.example, panel.example", true, false},
      {"https://panel.example", nullptr, "panel.example", false, true},  // an untrusted peer's header is ignored
      {"http://127.0.0.1:6432", nullptr, "panel.example", true, true},
      {"http://127.0.0.1:6432", nullptr, nullptr, true, false},
  };
  for (const auto &row : rows) {
    vt::Request req;
    req.method = "POST";
    req.viaTrustedProxy = row.trusted;
    req.headers.add("Host", "127.0.0.1:6432");
    req.headers.add("Origin", row.origin);
    if (row.fetchSite) req.headers.add("Sec-Fetch-Site", row.fetchSite);
    if (row.forwardedHost) req.headers.add("X-Forwarded-Host", row.forwardedHost);
    EXPECT_EQ(vt::isCrossOriginRequest(req), row.refused) << row.origin << " " << (row.fetchSite ? row.fetchSite : "-")
                                                          << " " << (row.forwardedHost ? row.forwardedHost : "-");
  }
}

TEST(ClientAddress, TheLastForwardedForEntryWhenThePeerIsATrustedProxy) {
  std::vector<vt::AddressRange> trusted;
  for (const char *r : {"127.0.0.0/8", "::1", "10.1.0.0/16", "fd00::/8"}) trusted.push_back(*vt::parseAddressRange(r));
  struct Row {
    const char *peer;
    std::vector<const char *> forwardedFor;
    const char *client;
    bool viaProxy;
  } rows[] = {
      {"127.0.0.1", {"203.0.113.7"}, "203.0.113.7", true},
      {"127.0.0.5", {"1.1.1.1, 203.0.113.7"}, "203.0.113.7", true},
      {"::1", {"1.1.1.1", " 2001:db8::0:1 "}, "2001:db8::1", true},
      {"10.1.200.3", {"::ffff:198.51.100.2"}, "198.51.100.2", true},
      {"fd12::3", {"198.51.100.2"}, "198.51.100.2", true},
      {"127.0.0.1", {}, "127.0.0.1", true},
      {"127.0.0.1", {"not an address"}, "127.0.0.1", true},
      {"127.0.0.1", {"203.0.113.7, "}, "127.0.0.1", true},
      {"10.2.0.1", {"203.0.113.7"}, "10.2.0.1", false},  // outside 10.1/16
      {"192.0.2.1", {"203.0.113.7"}, "192.0.2.1", false},
  };
  for (const auto &row : rows) {
    vt::Request req;
    // Each text becomes a header field of its own, so for the peer ::1 the last entry sits in the
    // second field. It is also trimmed and shortened to 2001:db8::1.
    for (const char *f : row.forwardedFor) req.headers.add("X-Forwarded-For", f);
    vt::setClientAddress(req, row.peer, trusted);
    EXPECT_EQ(req.remoteAddr, row.client) << row.peer;
    EXPECT_EQ(req.peerAddr, row.peer);
    EXPECT_EQ(req.viaTrustedProxy, row.viaProxy) << row.peer;
  }
  for (const char *bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "host.example", "10.0.0.0/-1"})
    EXPECT_FALSE(vt::parseAddressRange(bad)) << bad;
  EXPECT_TRUE(vt::inRanges("10.1.255.255", trusted));
  EXPECT_FALSE(vt::inRanges("10.1.0.0/16", trusted));
}

// A body the connection read before the handler: read and stream hand it
// over once, bounded by their own limit.
TEST(Body, ReadBeforeTheHandler) {
  vt::Body whole(std::string("{\"a\":1}"));
  EXPECT_EQ(whole.readText(), nullptr);
  EXPECT_EQ(*whole.read(100), "{\"a\":1}");
  EXPECT_EQ(*whole.read(100), "{\"a\":1}");
  EXPECT_EQ(*whole.readText(), "{\"a\":1}");
  // Ten bytes against a limit of nine give 413, while three bytes against three pass below: the
  // limit itself is allowed.
  EXPECT_EQ(vt::Body(std::string(10, 'x')).read(9).error().status, 413);
  std::string streamed;
  EXPECT_TRUE(vt::Body(std::string("abc")).stream(3, [&](std::string_view p) { return streamed.append(p), true; }));
  EXPECT_EQ(streamed, "abc");
  vt::Body failed(std::unexpected(vt::BodyError{400, "unexpected EOF"}));
  EXPECT_EQ(failed.read(100).error().message, "unexpected EOF");
}

// The path is percent-decoded but the query is handed on as sent, since an encoded & could not be
// told from a separator afterwards. A space is accepted as %20 but not raw, and %00 is refused.
TEST(DecodeTarget, OriginAndAbsoluteForms) {
  struct Row {
    const char *target;
    std::optional<vt::Target> want;
  } rows[] = {
      {"/login", vt::Target{"/login", "", ""}},
      {"/api/files?path=%2Fetc%2Fhosts&x=1", vt::Target{"/api/files", "path=%2Fetc%2Fhosts&x=1", ""}},
      {"/a%20b/%2e%2e/c", vt::Target{"/a b/../c", "", ""}},  // decoded; the router cleans it
      {"http://panel.example/login", vt::Target{"/login", "", "http"}},
      {"https://panel.example:6432/api/login?x", vt::Target{"/api/login", "x", "https"}},
      {"http://panel.example", vt::Target{"/", "", "http"}},
      {"*", std::nullopt},
      {"login", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a b", std::nullopt},
  };
  for (const auto &row : rows) {
    auto got = vt::decodeTarget(row.target);
    // This has to be an ASSERT, because the lines below dereference both optionals and must not
    // run when just one holds a value.
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.target;
    if (!got) continue;
    EXPECT_EQ(got->path, row.want->path) << row.target;
    EXPECT_EQ(got->query, row.want->query) << row.target;
    EXPECT_EQ(got->scheme, row.want->scheme) << row.target;
  }
}

TEST(Request, QueryParametersAreDecoded) {
  vt::Request req;
  req.query = "path=%2Fetc%2Fhosts&empty=&plus=a+b";
  EXPECT_EQ(req.queryParam("path"), "/etc/hosts");
  EXPECT_EQ(req.queryParam("empty"), "");
  EXPECT_EQ(req.queryParam("plus"), "a b");
  EXPECT_EQ(req.queryParam("missing"), std::nullopt);
}
