/*
 * Checks range parsing, HTTP dates and the replies of serveContent by calling them directly,
 * without a server. The reply tests use a 20-byte body with the tag "v1" and the modification time
 * 784111777, so the ranges and dates in their rows are to be read against those values. Only the
 * status is compared for each row of the conditional table, plus the tag and the missing body for
 * a 304; the exact bytes and range headers are checked in the last test.
 */
#include "core/http/content.h"

#include <gtest/gtest.h>

using vt::ByteRange;

TEST(ParseRanges, NormalisesMergesAndRefuses) {
  using Ranges = std::vector<ByteRange>;
  struct Row {
    const char *header;
    std::uint64_t size;
    // The two kinds of "no ranges" must stay distinct here: an empty list leads to a 200, nullopt
    // to a 416.
    std::optional<Ranges> want;  // empty list: the whole body; nullopt: 416
  } rows[] = {
      {"bytes=0-9", 100, Ranges{{0, 9}}},
      {"bytes=90-", 100, Ranges{{90, 99}}},
      {"bytes=-10", 100, Ranges{{90, 99}}},
      {"bytes=-500", 100, Ranges{}},            // more than the body: all of it
      {"bytes=50-500", 100, Ranges{{50, 99}}},  // cut at the end
      {"BYTES = 1-2", 100, Ranges{}},           // not a form we take
      {"bytes=1-2", 100, Ranges{{1, 2}}},
      {"bytes= 1-2 , 4-5", 100, Ranges{{1, 2}, {4, 5}}},
      {"bytes=20-29,0-9", 100, Ranges{{0, 9}, {20, 29}}},  // sorted
      {"bytes=0-9,5-20,21-30", 100, Ranges{{0, 30}}},      // overlapping and touching merged
      {"bytes=0-49,50-", 100, Ranges{}},                   // the whole body after merging
      {"bytes=100-", 100, std::nullopt},                   // starts at the end
      {"bytes=200-300,-0", 100, std::nullopt},
      {"bytes=200-300,5-6", 100, Ranges{{5, 6}}},  // the unsatisfiable part dropped
      {"bytes=5-1", 100, Ranges{}},                // malformed: ignored
      {"bytes=a-b", 100, Ranges{}},
      {"bytes=", 100, Ranges{}},
      {"items=0-1", 100, Ranges{}},
      {"bytes=0-0", 0, std::nullopt},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::parseRanges(row.header, row.size), row.want) << row.header;

  std::string many = "bytes=";
  // Gives 0-1, 10-11 and so on up to 160-161. The gaps keep them from merging, so 17 ranges
  // remain, one over kMaxRanges. The comma at the end adds no part.
  for (int i = 0; i < 17; ++i) many += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1) + ",";
  EXPECT_EQ(vt::parseRanges(many, 1000), Ranges{}) << "more than 16 parts: the whole body";
  many = "bytes=";
  // A thousand parts as written but one after merging, which shows that the limit applies to the
  // merged list.
  for (int i = 0; i < 1000; ++i) many += "0-0,";
  EXPECT_EQ(vt::parseRanges(many, 1000), (Ranges{{0, 0}})) << "repeats merge into one part";
}

TEST(HttpDate, RoundTripsAndReadsTheObsoleteForms) {
  EXPECT_EQ(vt::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same second in each accepted form. The last one pads the day with a space and names no
  // zone; it is still read as UTC.
  for (const char *text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(vt::parseHttpDate(text), 784111777) << text;
  EXPECT_EQ(vt::parseHttpDate("yesterday"), std::nullopt);
  EXPECT_EQ(vt::parseHttpDate(""), std::nullopt);
}

namespace {

vt::Response serve(std::initializer_list<std::pair<const char *, const char *>> headers, const char *method = "GET") {
  vt::Request req;
  req.method = method;
  for (auto [k, v] : headers) req.headers.add(k, v);
  vt::Response res;
  // Static because the returned reply may hold a view of it: a local string would be gone by the
  // time the caller reads the content.
  static const std::string data = "0123456789abcdefghij";
  vt::serveContent(req, res, data, {"text/plain", "\"v1\"", 784111777});
  return res;
}

}  // namespace

// Each row sends its headers with the given method and expects one status. Rows with two headers
// show which of them decides.
TEST(ServeContent, ConditionalRequests) {
  struct Row {
    std::vector<std::pair<const char *, const char *>> headers;
    const char *method;
    int status;
  } rows[] = {
      {{}, "GET", 200},
      {{{"If-None-Match", "\"v1\""}}, "GET", 304},
      {{{"If-None-Match", "W/\"v1\""}}, "HEAD", 304},  // weak comparison
      {{{"If-None-Match", "\"v0\", \"v1\""}}, "GET", 304},
      {{{"If-None-Match", "\"v0\""}}, "GET", 200},
      {{{"If-None-Match", "*"}}, "POST", 412},
      {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", 304},
      {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, "GET", 200},
      {{{"If-Modified-Since", "garbage"}}, "GET", 200},
      // If-None-Match wins over If-Modified-Since.
      {{{"If-None-Match", "\"v0\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", 200},
      {{{"If-Match", "\"v0\""}}, "GET", 412},
      {{{"If-Match", "W/\"v1\""}}, "GET", 412},  // strong comparison
      {{{"If-Match", "\"v1\""}}, "GET", 200},
      {{{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, "GET", 412},
      {{{"Range", "bytes=0-3"}}, "GET", 206},
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"v1\""}}, "GET", 206},
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"v0\""}}, "GET", 200},  // changed since: the whole body
      {{{"Range", "bytes=0-3"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", 206},
      {{{"Range", "bytes=0-3"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}}, "GET", 200},
      {{{"Range", "bytes=50-"}}, "GET", 416},
      {{{"Range", "bytes=0-3"}}, "POST", 200},
  };
  for (const auto &row : rows) {
    vt::Request req;
    req.method = row.method;
    for (auto [k, v] : row.headers) req.headers.add(k, v);
    vt::Response res;
    // The string literal lives as long as the program, so the reply's view of it stays valid.
    vt::serveContent(req, res, "0123456789abcdefghij", {"text/plain", "\"v1\"", 784111777});
    // On failure the method and the first header's value identify the row.
    EXPECT_EQ(res.status, row.status) << row.method << " " << (row.headers.empty() ? "" : row.headers[0].second);
    if (res.status == 304) {
      EXPECT_EQ(res.content(), "");
      // A client needs the tag on a 304 to know which stored copy is confirmed.
      EXPECT_EQ(res.headers.get("ETag"), "\"v1\"");
    }
  }
}

TEST(ServeContent, RangeReplies) {
  // Four bytes, since both ends count.
  auto one = serve({{"Range", "bytes=2-5"}});
  EXPECT_EQ(one.content(), "2345");
  EXPECT_EQ(one.headers.get("Content-Range"), "bytes 2-5/20");
  EXPECT_EQ(one.headers.get("Content-Type"), "text/plain");

  // "-2" against 20 bytes is 18-19, the letters "ij".
  auto two = serve({{"Range", "bytes=0-1,-2"}});
  EXPECT_EQ(two.status, 206);
  std::string type(two.headers.get("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The mark is random, so it is read from the header and the expected body is built around it.
  // Hex digits hold no "=", so the first one found is the right one.
  std::string mark = type.substr(type.find('=') + 1);
  EXPECT_EQ(two.body, "--" + mark + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/20\r\n\r\n01\r\n--" +
                          mark + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 18-19/20\r\n\r\nij\r\n--" +
                          mark + "--\r\n");

  // Position 20 is just past the last byte, 19, so nothing can be sent and only the size is
  // reported.
  auto none = serve({{"Range", "bytes=20-"}});
  EXPECT_EQ(none.headers.get("Content-Range"), "bytes */20");
}
