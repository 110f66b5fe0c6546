/*
 * Runs tables of inputs through the path cleaner, the route lookup, the slow-request line, the
 * cross-site check and the target decoder, then reads a few query parameters. The functions are
 * called directly, with no server or connection. Table rows print their input on failure, so a
 * broken case can be found without a debugger.
 */
#include "core/router.h"

#include <gtest/gtest.h>

using namespace std::chrono;

// A trailing slash survives, even before a final "." as in "/a//b/./", but a path ending in ".."
// loses it: "/a/b/.." gives "/a". Going above the root stays at "/".
TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Row {
    const char *in, *want;
  } rows[] = {
      {"/", "/"},          {"", "/"},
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
  // The catch-all stands before "/api/logs" to show that the order of the list does not decide the
  // match. The handler can be empty because match only looks routes up.
  vt::Router router({{"/static/", none}, {"/login", none}, {"/", none}, {"/api/logs", none}});
  struct Row {
    const char *path, *want;
  } rows[] = {
      {"/login", "/login"},         {"/login/", "/"},
      {"/api/logs", "/api/logs"},   {"/api/logs/read", "/"},
      {"/static/a/b.js", "/static/"}, {"/staticx", "/"},
      {"/no/such/page", "/"},
  };
  // The result is dereferenced unchecked, which holds because the table has a "/" route to catch
  // whatever else fails to match.
  for (const auto &row : rows) EXPECT_EQ(router.match(row.path)->path, row.want) << row.path;
}

// 100 ms exactly is still fast enough; one nanosecond more gives a line. The last case has a
// newline in the path, which must come out as a backslash and an n, so that one request cannot
// print what looks like a second log line.
TEST(SlowRequestLine, OnlyStrictlyAboveOneHundredMilliseconds) {
  EXPECT_EQ(vt::slowRequestLine("GET", "/x", 100ms), "");
  EXPECT_EQ(vt::slowRequestLine("GET", "/x", 100ms + 1ns), "[SLOW] GET /x took 100.000001ms\n");
  EXPECT_EQ(vt::slowRequestLine("POST", "/api/logout", 64250ms), "[SLOW] POST /api/logout took 1m4.25s\n");
  EXPECT_EQ(vt::slowRequestLine("GET", "/a\n[SLOW] b", 1s), "[SLOW] GET /a\\n[SLOW] b took 1s\n");
}

TEST(CrossOrigin, RefusesStateChangesFromOtherSites) {
  struct Row {
    // nullptr leaves the header out altogether. With neither header a POST passes; the host is
    // compared without regard to case, a different port counts as another site, and the origin
    // "null" is refused. GET and HEAD pass whatever the headers say.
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

TEST(DecodeTarget, OriginAndAbsoluteForms) {
  struct Row {
    const char *target;
    // nullopt marks a target that must be refused, such as one with an encoded NUL or a raw space.
    // In accepted ones the path is decoded while the query keeps its escapes.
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
    // ASSERT leaves the test on a mismatch, so past the next line both optionals hold a value.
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
  // A parameter present without a value gives an empty string, unlike a missing one, which gives
  // nullopt.
  EXPECT_EQ(req.queryParam("empty"), "");
  EXPECT_EQ(req.queryParam("plus"), "a b");
  EXPECT_EQ(req.queryParam("missing"), std::nullopt);
}
