// Answering GET and HEAD for a known body: conditional requests (ETag and
// modification time) and byte ranges, the way browsers and download tools
// expect them.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"

namespace vt {

struct ByteRange {
  std::uint64_t first, last;  // inclusive
  bool operator==(const ByteRange &) const = default;
};

inline constexpr std::size_t kMaxRanges = 16;

// The ranges of a Range header against a body of `size` bytes, sorted with
// overlapping and touching ones merged. Empty: serve the whole body (no
// header, a form we don't take, more than kMaxRanges parts, or ranges that
// cover everything). nullopt: nothing of it lies inside the body (416).
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size);

struct ContentInfo {
  std::string contentType;
  std::string etag;                         // quoted, e.g. "\"abc\""; empty for none
  std::optional<std::time_t> lastModified;  // none for compiled-in files
};

// Fills the reply for `data` (which must outlive it): 200, 206 with one
// range or multipart/byteranges, 304, 412 or 416.
void serveContent(const Request &req, Response &res, std::string_view data, const ContentInfo &info);

// The same for an open file of `size` bytes (the size it had when opened),
// read while the reply is sent; takes `fd` and closes it with the reply.
void serveFile(const Request &req, Response &res, int fd, std::uint64_t size, const ContentInfo &info);

// An HTTP date ("Tue, 15 Dec 2026 16:37:42 GMT") and back.
std::string httpDate(std::time_t t);
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace vt
