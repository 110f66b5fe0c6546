/*
 * Reads request bodies on demand, fills in replies and looks up cookies. A Body drains its reader
 * at most once: read and discardUnread share cached_, and whichever runs first settles what later
 * reads return. discardUnread comes after the handler, because it may add a header to the finished
 * reply.
 */
#include "core/http.h"

#include <charconv>

namespace vt {

std::expected<std::string, std::string> Body::read(std::size_t limit) const {
  // The first outcome stands, errors included, so a later call with a larger limit does not read
  // again.
  if (cached_) return *cached_;
  std::string body;
  bool tooLarge = false;
  bool ok = true;
  if (reader_) {
    ok = (*reader_)([&](const char *data, std::size_t len) {
      // Tested before appending, so body never grows past limit; exactly limit bytes still pass.
      if (body.size() + len > limit) {
        tooLarge = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
  }
  // Tested before ok, because refusing a piece makes the reader report failure as well.
  if (tooLarge) cached_ = std::unexpected("http: request body too large");
  else if (!ok) cached_ = std::unexpected("unexpected EOF");
  else cached_ = std::move(body);
  return *cached_;
}

void Body::discardUnread(const Request &req, Response &res, std::size_t limit) const {
  if (cached_ || !reader_) return;
  // Set even if nothing gets drained below, so a later read returns this error and leaves the
  // reader alone.
  cached_ = std::unexpected("body discarded");
  std::size_t announced = 0;
  // With Transfer-Encoding the length is not known beforehand, so the size counts as unknown.
  bool sized = req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
  if (sized) {
    auto text = req.get_header_value("Content-Length");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
    // The whole value must be a number that fits: "12abc" stops early and a huge one sets ec, and
    // both count as unknown size.
    sized = ec == std::errc() && end == text.data() + text.size();
  }
  if (!sized || announced > limit) {
    if (req.get_header_value("Connection") != "close") res.set_header("Connection", "close");
    return;
  }
  int status = res.status;  // a failed read must not change the reply
  (*reader_)([](const char *, std::size_t) { return true; });
  res.status = status;
}

void replyJson(Response &res, int status, const Json &value) {
  res.status = status;
  res.set_content(toJsonText(value), "application/json");
}

void replyJson(Response &res, int status, const JsonTable &value) {
  res.status = status;
  res.set_content(toJsonText(value), "application/json");
}

void replyText(Response &res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void replyError(Response &res, int status, std::string_view message) {
  replyJson(res, status, Json{{"status", "error"}, {"message", message}});
}

void redirect(Response &res, int status, const std::string &location) {
  res.status = status;
  res.set_header("Location", location);
}

std::optional<std::string> getCookie(const Request &req, std::string_view name) {
  auto range = req.headers.equal_range("Cookie");
  // A request may carry several Cookie headers; the first pair with this exact name wins.
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      // Strips one pair of quotes. The length test leaves a lone quote alone, as it is both first
      // and last character.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace vt
