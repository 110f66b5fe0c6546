/*
 * Holds the shared parts of request and reply handling: header fields, targets, bodies, short
 * replies, client addresses and cookies. A body can be taken from its source once, so read keeps
 * its outcome for later calls while stream does not. Addresses are all compared in one binary
 * form, where an IPv4-mapped IPv6 address counts as IPv4. On top of that, setClientAddress decides
 * which address a request is counted under.
 */
#include "core/http/http.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "core/http/client_key.h"

namespace vt {

bool sameFieldName(std::string_view a, std::string_view b) {
  // Field names ignore case. Comparing the sizes first keeps strncasecmp inside both views, which
  // need not end in a zero byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Gives the first match. A missing field and an empty one look the same here; has tells them
// apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto &[k, v] : fields_)
    if (sameFieldName(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto &field : fields_)
    if (sameFieldName(field.first, name)) return true;
  return false;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto &[k, v] : fields_)
    if (sameFieldName(k, name)) out.push_back(v);
  return out;
}

// Removes every field of that name, in any case, so exactly one is left. add keeps the earlier
// ones, for names that may repeat.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto &field) { return sameFieldName(field.first, name); });
}

// The first parameter of that name wins. A query that cannot be parsed gives nullopt, just like a
// missing parameter.
std::optional<std::string> Request::queryParam(std::string_view name) const {
  auto encoded = boost::urls::parse_query(query);
  if (!encoded) return std::nullopt;
  boost::urls::encoding_opts form;
  // "q=a+b" is read as "a b"; a real plus has to arrive as "%2B".
  form.space_as_plus = true;  // as HTML forms write them
  for (auto param : boost::urls::params_view(*encoded, form)) {
    if (param.key == name) return std::string(param.value);
  }
  return std::nullopt;
}

std::optional<Target> decodeTarget(std::string_view target) {
  Target out;
  if (target.starts_with('/')) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::nullopt;
    out.path = url->path();
    // The path is decoded but the query stays encoded, so an "%26" inside a value is not taken for
    // a separator when queryParam splits it.
    out.query = url->encoded_query();
  } else {
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return std::nullopt;
    out.scheme = url->scheme();
    out.path = url->path();
    out.query = url->encoded_query();
    if (out.path.empty()) out.path = "/";
    // An absolute URI such as "mailto:x" parses, but its path has no leading slash and cannot name
    // anything here.
    if (!out.path.starts_with('/')) return std::nullopt;
  }
  // "%00" decodes to a zero byte, which would cut the path short wherever it is used as a C
  // string.
  if (out.path.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

void Response::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  // Drops an earlier view, so that the reply does not hold two bodies.
  staticBody.reset();
  headers.set("Content-Type", contentType);
}

std::expected<std::string, BodyError> Body::read(std::size_t limit) const {
  // Later calls get the first outcome, success or error, whatever limit they pass.
  if (cached_) return *cached_;
  if (whole_ && !consumed_) {
    consumed_ = true;
    // A body that already failed to arrive keeps its own error; the limit is tested only on one
    // that is present.
    if (*whole_ && (*whole_)->size() > limit) cached_ = std::unexpected(BodyError{413, "http: request body too large"});
    else cached_ = std::move(*whole_);
    whole_.reset();
    return *cached_;
  }
  std::string whole;
  auto done = stream(limit, [&](std::string_view piece) {
    whole.append(piece);
    return true;
  });
  if (done) cached_ = std::move(whole);
  else cached_ = std::unexpected(done.error());
  return *cached_;
}

std::expected<void, BodyError> Body::stream(std::size_t limit,
                                            const std::function<bool(std::string_view)> &piece) const {
  if (consumed_) return std::unexpected(BodyError{400, "http: request body already read"});
  // Set before any piece is handed out, so a stream that fails or is stopped halfway cannot be
  // started again.
  consumed_ = true;
  if (whole_) {
    auto whole = std::move(*whole_);
    whole_.reset();
    if (!whole) return std::unexpected(whole.error());
    if (whole->size() > limit) return std::unexpected(BodyError{413, "http: request body too large"});
    // A body held in memory comes as one piece, and the answer is ignored because nothing would
    // follow it. An empty body makes no call.
    if (!whole->empty()) piece(*whole);
    return {};
  }
  if (!source_) return {};
  for (;;) {
    auto next = source_(limit);
    if (!next) return std::unexpected(next.error());
    // An empty piece marks the end of the body.
    if (next->empty()) return {};
    // A receiver that returns false ends the reading early, and this counts as success.
    if (!piece(*next)) return {};
  }
}

void replyJson(Response &res, int status, const Json &value) {
  res.status = status;
  res.setContent(toJsonText(value), "application/json");
}

void replyJson(Response &res, int status, const JsonTable &value) {
  res.status = status;
  res.setContent(toJsonText(value), "application/json");
}

void replyText(Response &res, int status, std::string_view message) {
  res.status = status;
  res.setContent(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void replyResult(Response &res, int status, std::string_view outcome, std::string_view message, const Json &more) {
  Json body{{"status", outcome}, {"message", message}};
  // Merged last, so a "status" or "message" key in more replaces the one set above.
  for (const auto &[key, value] : more.items()) body[key] = value;
  replyJson(res, status, body);
}

void replyError(Response &res, int status, std::string_view message) { replyResult(res, status, "error", message); }

// False when the header is absent, and also for "same-site".
bool sentCrossSite(const Request &req) { return req.header("Sec-Fetch-Site") == "cross-site"; }

void refuseCrossOrigin(Response &res) { replyError(res, 403, "CROSS_ORIGIN_REQUEST"); }

void replyBodyError(Response &res, const BodyError &error) { replyText(res, error.status, error.message); }

void redirect(Response &res, int status, const std::string &location) {
  res.status = status;
  res.setHeader("Location", location);
}

std::optional<AddressRange> parseAddressRange(std::string_view text) {
  auto slash = text.find('/');
  std::string address(text.substr(0, slash));
  AddressRange range;
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    range.v4 = true;
    std::memcpy(range.bytes.data(), &v4, 4);
    range.bits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    std::memcpy(range.bytes.data(), &v6, 16);
    range.bits = 128;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      range.v4 = true;
      std::memmove(range.bytes.data(), range.bytes.data() + 12, 4);
      std::fill(range.bytes.begin() + 4, range.bytes.end(), 0);
      range.bits = 32;
    }
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    std::string_view prefix = text.substr(slash + 1);
    unsigned bits = 0;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    // Refuses "/", "/8x" and a length beyond the family's, such as "/33" for IPv4.
    if (prefix.empty() || ec != std::errc() || end != prefix.data() + prefix.size() || bits > range.bits)
      return std::nullopt;
    range.bits = bits;
  }
  return range;
}

bool inRanges(std::string_view address, const std::vector<AddressRange> &ranges) {
  auto self = parseAddressRange(address);
  // A range is no client address, so text with a slash matches nothing.
  if (!self || address.find('/') != std::string_view::npos) return false;
  for (const auto &r : ranges) {
    // Without this, "::/0" would take in every IPv4 address too.
    if (r.v4 != self->v4) continue;
    unsigned whole = r.bits / 8, rest = r.bits % 8;
    if (std::memcmp(r.bytes.data(), self->bytes.data(), whole) != 0) continue;
    if (rest) {
      auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
      if ((r.bytes[whole] & mask) != (self->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

// Going through the binary form gives one spelling per address: "2001:DB8:0:0::1" becomes
// "2001:db8::1".
std::optional<std::string> normalAddress(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  auto range = parseAddressRange(text);
  if (!range) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(range->v4 ? AF_INET : AF_INET6, range->bytes.data(), out, sizeof out)) return std::nullopt;
  return std::string(out);
}

std::string clientKey(std::string_view address) {
  std::string text(address.substr(0, address.find('%')));  // a zone names the link, not the client
  in6_addr v6{};
  // An IPv4 address also ends up here and comes back unchanged.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  char out[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  // Clears the lower half, so "2001:db8:0:1:a:b:c:d" becomes "2001:db8:0:1::/64".
  std::memset(&v6.s6_addr[8], 0, 8);
  return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
}

void setClientAddress(Request &req, std::string_view peer, const std::vector<AddressRange> &trustedProxies) {
  req.peerAddr = std::string(peer);
  req.remoteAddr = req.peerAddr;
  req.viaTrustedProxy = inRanges(peer, trustedProxies);
  // Anyone can send the header read below, so it counts only when the connection itself comes from
  // a listed proxy.
  if (!req.viaTrustedProxy) return;
  auto fields = req.headers.all("X-Forwarded-For");
  if (fields.empty()) return;
  std::string_view last = fields.back();
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  // An entry that is no plain address leaves the peer's address in place.
  if (auto client = normalAddress(last)) req.remoteAddr = std::move(*client);
}

// The first cookie of that name wins, across all Cookie fields. Names must match in case.
std::optional<std::string> getCookie(const Request &req, std::string_view name) {
  for (std::string_view rest : req.headers.all("Cookie")) {
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // Split at the first "=", so a value may contain more of them.
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      // Strips one pair of quotes; the size test keeps a lone quote from counting as both.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string_view statusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Codes not listed get the words of their class: 307 "OK", 418 "Bad Request", 502 "Internal
    // Server Error".
    default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

std::uint64_t FileBody::size() const {
  std::uint64_t total = 0;
  // A length other than zero means bytes from the file; otherwise the piece is its text.
  for (const auto &p : pieces) total += p.length ? p.length : p.text.size();
  return total;
}

}  // namespace vt
