/*
 * Turns a request's conditional and range headers into a reply's status, headers and body.
 * serveContent and serveFile both go through answerConditions, which either finishes the reply
 * itself or returns the ranges to send. They differ in how they attach the bytes: a view or a
 * string for data in memory, a list of pieces for an open file. Range results carry three meanings
 * (a list, an empty list, nullopt), and callers must keep them apart.
 */
#include "core/http/content.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <utility>

#include <fmt/core.h>

#include "core/base/text.h"

namespace vt {
namespace {

// Takes digits only: the end check refuses "12x", and a sign, a blank or a value past 64 bits
// fails as well.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Entity tags of an If-Match / If-None-Match list; "*" matches anything.
bool etagListMatches(std::string_view list, std::string_view etag, bool weakCompare) {
  // Tested before the empty tag below, so "*" matches even a body that has no tag.
  if (trimSpacesTabs(list) == "*") return true;
  if (etag.empty()) return false;
  auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  bool ourWeak = etag.starts_with("W/");
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trimSpacesTabs(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (weakCompare) {
      // Weak comparison drops the W/ mark on both sides, so W/"v1" equals "v1". The strong branch
      // below refuses as soon as either side carries the mark.
      if (opaque(item) == opaque(etag)) return true;
    } else if (!ourWeak && !item.starts_with("W/") && item == etag) {
      return true;
    }
  }
  return false;
}

std::string boundary() {
  // One generator per thread, seeded once, needs no lock. Two 64-bit draws give a mark of 32 hex
  // digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

}  // namespace

std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size) {
  header = trimSpacesTabs(header);
  constexpr std::string_view kUnit = "bytes=";
  // The length test comes first, so strncasecmp never reads past the view. A bare "bytes=" is
  // refused here too.
  if (header.size() <= kUnit.size() || strncasecmp(header.data(), kUnit.data(), kUnit.size()) != 0)
    return std::vector<ByteRange>{};
  std::string_view rest = header.substr(kUnit.size());
  std::vector<ByteRange> ranges;
  bool any = false;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view spec = trimSpacesTabs(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::vector<ByteRange>{};
    std::string_view a = trimSpacesTabs(spec.substr(0, dash)), b = trimSpacesTabs(spec.substr(dash + 1));
    // Set once a part has a dash, before it is known to fit. This later tells a header with no
    // parts ("bytes=,") from one whose parts all miss the body.
    any = true;
    if (a.empty()) {  // the last N bytes
      auto n = number(b);
      if (!n) return std::vector<ByteRange>{};
      // "-0", or any suffix of an empty body, is well formed but selects nothing. It is skipped
      // rather than refused, so alone it leads to 416.
      if (*n == 0 || size == 0) continue;
      // With size 100, "-10" gives 90-99. "-500" is cut to 100 bytes and gives 0-99, where a plain
      // subtraction would wrap around.
      ranges.push_back({size - std::min(*n, size), size - 1});
      continue;
    }
    auto first = number(a);
    if (!first) return std::vector<ByteRange>{};
    // The test for zero avoids wrapping to the largest number. The value is then unused, since
    // with size 0 every first position is past the end.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto to = number(b);
      // One malformed part makes the whole header ignored, even when the other parts are good.
      if (!to || *to < *first) return std::vector<ByteRange>{};
      last = std::min(*to, last);
    }
    if (*first >= size) continue;  // starts past the end
    ranges.push_back({*first, last});
  }
  if (!any) return std::vector<ByteRange>{};
  if (ranges.empty()) return std::nullopt;
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange &x, const ByteRange &y) { return x.first < y.first; });
  std::vector<ByteRange> merged;
  for (const auto &r : ranges) {
    // Sorting by start means only the last merged range can touch the next one: 0-9 and 10-20 join
    // because 10 <= 9 + 1. max is needed for a range lying inside the previous one, such as 10-20
    // after 0-50. The + 1 cannot overflow, as last is below size.
    if (!merged.empty() && r.first <= merged.back().last + 1) merged.back().last = std::max(merged.back().last, r.last);
    else merged.push_back(r);
  }
  // Counted after merging, so a thousand repeats of "0-0" are still one range.
  if (merged.size() > kMaxRanges) return std::vector<ByteRange>{};
  if (merged.size() == 1 && merged[0].first == 0 && merged[0].last + 1 == size) return std::vector<ByteRange>{};
  return merged;
}

std::string httpDate(std::time_t t) {
  std::tm gmt{};
  gmtime_r(&t, &gmt);
  char text[64];
  // The day and month names follow the time locale, so this relies on that staying the C locale.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::string s(trimSpacesTabs(text));
  if (s.empty()) return std::nullopt;  // most requests carry no date at all
  // The preferred form, then the two obsolete ones a client may still send.
  for (const char *format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, because a failed attempt may have filled some fields already.
    std::tm tm{};
    const char *end = strptime(s.c_str(), format, &tm);
    // Text left over after the format makes it fail. timegm reads the fields as UTC; mktime would
    // shift them by the local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

namespace {

// The conditional and range part shared by bodies in memory and files:
// nullopt when the reply is already made (304, 412, 416), else the ranges
// to send (empty: the whole body).
std::optional<std::vector<ByteRange>> answerConditions(const Request &req, Response &res, std::uint64_t size,
                                                       const ContentInfo &info) {
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  // Both validators are set before any condition is tested, so a 304 carries them too.
  if (!info.etag.empty()) res.setHeader("ETag", info.etag);
  if (info.lastModified) res.setHeader("Last-Modified", httpDate(*info.lastModified));

  auto notModified = [&] {
    res.status = 304;
    // The caller may have set these two for the full body, which a 304 does not send.
    res.headers.remove("Content-Type");
    res.headers.remove("Content-Encoding");
  };
  auto preconditionFailed = [&] { replyText(res, 412, "412 precondition failed"); };

  // The order of evaluation of RFC 9110, section 13.2.2.
  if (req.hasHeader("If-Match")) {
    if (!etagListMatches(req.header("If-Match"), info.etag, false)) {
      preconditionFailed();
      return std::nullopt;
    }
  } else if (auto since = parseHttpDate(req.header("If-Unmodified-Since")); since && info.lastModified) {
    // Reached only without an If-Match. A date that cannot be read is treated as if the header
    // were absent.
    if (*info.lastModified > *since) {
      preconditionFailed();
      return std::nullopt;
    }
  }
  if (req.hasHeader("If-None-Match")) {
    if (etagListMatches(req.header("If-None-Match"), info.etag, true)) {
      // A match tells a reader that its copy is current, but for any other method it means the
      // precondition failed.
      if (getOrHead) {
        notModified();
        return std::nullopt;
      }
      preconditionFailed();
      return std::nullopt;
    }
  } else if (getOrHead && info.lastModified) {
    if (auto since = parseHttpDate(req.header("If-Modified-Since")); since && *info.lastModified <= *since) {
      notModified();
      return std::nullopt;
    }
  }

  res.setHeader("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  if (getOrHead && req.hasHeader("Range")) {
    bool honour = true;
    if (req.hasHeader("If-Range")) {
      std::string_view cond = trimSpacesTabs(req.header("If-Range"));
      if (cond.starts_with('"') || cond.starts_with("W/")) {
        // A partial reply is only useful if the client's earlier bytes come from this same
        // version. So the tag must match strongly, and a date must be equal, not just later.
        // Otherwise the Range is dropped and the whole body is sent.
        honour = !info.etag.empty() && cond == info.etag && !cond.starts_with("W/");
      } else {
        auto date = parseHttpDate(cond);
        honour = date && info.lastModified && *date == *info.lastModified;
      }
    }
    if (honour) {
      auto parsed = parseRanges(req.header("Range"), size);
      if (!parsed) {
        res.setHeader("Content-Range", fmt::format("bytes */{}", size));
        replyText(res, 416, "invalid range: failed to overlap");
        return std::nullopt;
      }
      ranges = std::move(*parsed);
    }
  }
  return ranges;
}

std::string partHeader(std::string_view mark, std::string_view contentType, const ByteRange &r, std::uint64_t size) {
  return fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", mark, contentType, r.first,
                     r.last, size);
}

}  // namespace

void serveContent(const Request &req, Response &res, std::string_view data, const ContentInfo &info) {
  auto answer = answerConditions(req, res, data.size(), info);
  if (!answer) return;
  std::vector<ByteRange> ranges = std::move(*answer);
  if (ranges.empty()) {
    res.status = 200;
    res.headers.set("Content-Type", info.contentType);
    res.staticBody = data;
    return;
  }
  res.status = 206;
  if (ranges.size() == 1) {
    const auto &r = ranges[0];
    res.headers.set("Content-Type", info.contentType);
    res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, data.size()));
    // Both ends are inclusive: 2-5 is 5 - 2 + 1 = 4 bytes.
    res.staticBody = data.substr(r.first, r.last - r.first + 1);
    return;
  }
  std::string mark = boundary();
  std::string body;
  for (const auto &r : ranges) {
    body += partHeader(mark, info.contentType, r, data.size());
    body += data.substr(r.first, r.last - r.first + 1);
    body += "\r\n";
  }
  body += "--" + mark + "--\r\n";
  // The body is now plain part headers around slices, no longer one encoded stream.
  res.headers.remove("Content-Encoding");
  res.setContent(std::move(body), "multipart/byteranges; boundary=" + mark);
}

void serveFile(const Request &req, Response &res, int fd, std::uint64_t size, const ContentInfo &info) {
  // Takes the descriptor before the conditions are looked at, so the early return below closes it
  // as well.
  auto file = std::make_shared<FileBody>(fd);
  auto answer = answerConditions(req, res, size, info);
  if (!answer) return;
  std::vector<ByteRange> ranges = std::move(*answer);
  res.body.clear();
  if (ranges.empty()) {
    res.status = 200;
    res.headers.set("Content-Type", info.contentType);
    // A piece of length 0 is counted as text by FileBody::size, so an empty file gets no piece at
    // all.
    if (size) file->pieces.push_back({{}, 0, size});
  } else if (ranges.size() == 1) {
    const auto &r = ranges[0];
    res.status = 206;
    res.headers.set("Content-Type", info.contentType);
    res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
    file->pieces.push_back({{}, r.first, r.last - r.first + 1});
  } else {
    res.status = 206;
    std::string mark = boundary();
    for (const auto &r : ranges) {
      // Text pieces name no length; their size is that of the text. The order of the pieces is the
      // order in the reply.
      file->pieces.push_back({partHeader(mark, info.contentType, r, size)});
      file->pieces.push_back({{}, r.first, r.last - r.first + 1});
      file->pieces.push_back({"\r\n"});
    }
    file->pieces.push_back({"--" + mark + "--\r\n"});
    res.headers.set("Content-Type", "multipart/byteranges; boundary=" + mark);
  }
  res.file = std::move(file);
}

}  // namespace vt
