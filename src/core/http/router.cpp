/*
 * Takes a request from its raw path to its handler. The server can ask `runsOnLoop` and `bodyPlan`
 * where to run a request and how to read its body; `dispatch` then redirects unclean paths,
 * refuses cross-site requests and calls the matched handler. The wrappers `authMiddleware` and
 * `logRequest` go around single handlers, and a stream opened under a session is wrapped once
 * more, so that it ends with that session.
 */
#include "core/http/router.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/duration.h"
#include "core/base/out.h"
#include "core/base/paths.h"
#include "core/http/event_stream.h"
#include "core/http/session.h"
#include "core/http/session_end.h"

namespace vt {

// The added slash makes an empty or relative path absolute. The trailing slash is put back because
// it tells a subtree from an exact route: "/a/../b/" becomes "/b/", and the root isn't doubled.
std::string cleanPath(std::string_view path) {
  std::string out = cleanFilePath("/" + std::string(path));
  if (out != "/" && path.ends_with('/')) out += '/';
  return out;
}

namespace {

// A live stream (server-sent events) opened by a session: when the session
// ends, the stream says why in a last event and ends, whoever was writing to it.
class SessionBoundStream : public StreamSource {
 public:
  explicit SessionBoundStream(std::shared_ptr<StreamSource> inner) : inner_(std::move(inner)) {}

  static std::shared_ptr<StreamSource> bind(const std::string &token, std::shared_ptr<StreamSource> inner) {
    auto stream = std::make_shared<SessionBoundStream>(std::move(inner));
    // The callback holds a weak pointer, so being bound to a session doesn't keep a stream alive
    // that its connection has dropped.
    std::weak_ptr<SessionBoundStream> weak = stream;
    stream->binding_ = bindToSession(token, [weak](const std::string &why) {
      if (auto self = weak.lock()) self->sessionEnded(why);
    });
    // The check must follow the binding. Done first, it would miss a session that ends between the
    // two; in this order both may report the end, and `sessionEnded` keeps the first reason.
    if (!getSession(token)) stream->sessionEnded("expired");  // ended before it was bound
    return stream;
  }

  std::string pull(std::function<void()> wake) override {
    // The inner source and `sessionEnded` can both hold this waker, perhaps on different threads;
    // the shared flag lets one pull wake the loop at most once.
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> waker = [wake = std::move(wake), once] {
      if (!once->exchange(true)) wake();
    };
    {
      std::lock_guard lock(mu_);
      if (said_) return {};
      if (why_) {
        said_ = true;
        return formatEvent(sessionEndedMessage(*why_));
      }
      // Stored before the inner pull, so a session that ends during that pull still finds someone
      // to wake.
      wake_ = waker;
    }
    std::string out = inner_->pull(waker);
    // A pull that returned data isn't waiting, so its waker is dropped. If the session ended
    // meanwhile, the next pull finds `why_` and sends the last event.
    if (!out.empty()) {
      std::lock_guard lock(mu_);
      wake_ = nullptr;
    }
    return out;
  }
  std::string idle() override { return inner_->idle(); }
  std::chrono::milliseconds idleInterval() const override { return inner_->idleInterval(); }
  void finished() override {
    unbindFromSession(binding_);
    inner_->finished();
  }
  bool ended() const override {
    {
      std::lock_guard lock(mu_);
      // A set `why_` isn't enough to end the stream: the closing event has to be pulled first,
      // which sets `said_`.
      if (said_) return true;
    }
    return inner_->ended();
  }

 private:
  void sessionEnded(const std::string &why) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (why_) return;
      why_ = why;
      wake = std::exchange(wake_, nullptr);
    }
    // Called with the mutex released, since waking may lead straight back into `pull`, which locks
    // it again.
    if (wake) wake();
  }

  std::shared_ptr<StreamSource> inner_;
  std::uint64_t binding_ = 0;
  mutable std::mutex mu_;
  std::optional<std::string> why_;
  bool said_ = false;
  std::function<void()> wake_;  // the loop's, while it waits for the next piece
};

}  // namespace

Handler authMiddleware(Handler next) {
  return [next = std::move(next)](const Request &req, Response &res, const Body &body) {
    if (requestSession(req)) {
      next(req, res, body);
      // The handler has returned by now, so the stream is wrapped before anyone pulls from it.
      if (res.stream) res.stream = SessionBoundStream::bind(getCookie(req, kSessionCookie).value_or(""), res.stream);
      return;
    }
    if (req.header("Accept") == "application/json" || req.path.starts_with("/api/")) {
      replyError(res, 401, "SESSION_EXPIRED");
    } else {
      redirect(res, 302, "/login");
    }
  };
}

std::string slowRequestLine(std::string_view method, std::string_view path, std::chrono::nanoseconds elapsed) {
  if (elapsed <= kSlowRequest) return {};
  return fmt::format("[SLOW] {} {} took {}\n", escapeControls(method), escapeControls(path), formatDuration(elapsed));
}

Handler logRequest(Handler next) {
  return [next = std::move(next)](const Request &req, Response &res, const Body &body) {
    // The time covers the handler's call only; a stream it leaves in `res` runs on untimed.
    auto start = std::chrono::steady_clock::now();
    next(req, res, body);
    if (auto line = slowRequestLine(req.method, req.path, std::chrono::steady_clock::now() - start); !line.empty())
      say(line);
  };
}

bool isCrossOriginRequest(const Request &req) {
  // A WebSocket handshake is a GET, but what follows it changes things.
  if ((req.method == "GET" || req.method == "HEAD") && !req.webSocket) return false;
  // The browser knows where the request came from, whatever proxies rewrote since.
  if (req.hasHeader("Sec-Fetch-Site")) {
    std::string_view site = req.header("Sec-Fetch-Site");
    return site != "same-origin" && site != "none";
  }
  // With neither header there is no sign of another site, so the request is let through, as for
  // clients that aren't browsers.
  if (!req.hasHeader("Origin")) return false;
  std::string_view origin = req.header("Origin");
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return true;  // "null" and other opaque origins
  std::string_view originHost = origin.substr(scheme + 3);
  std::string_view host = req.header("Host");
  if (req.viaTrustedProxy && req.hasHeader("X-Forwarded-Host")) {
    // The host the browser asked for; of several proxies, the nearest one's entry.
    host = req.headers.all("X-Forwarded-Host").back();
    if (auto comma = host.rfind(','); comma != std::string_view::npos) host = host.substr(comma + 1);
    while (!host.empty() && host.front() == ' ') host.remove_prefix(1);
    while (!host.empty() && host.back() == ' ') host.remove_suffix(1);
  }
  // Sizes are compared first because `strncasecmp` looks at `host.size()` characters only: without
  // that, "abc" would match the host "ab".
  return originHost.empty() || originHost.size() != host.size() ||
         strncasecmp(originHost.data(), host.data(), host.size()) != 0;
}

// The tables hold pointers and string views into `routes_`, so it must not change after this. "/"
// is tested first because it also ends in a slash, and of two equal exact paths the first one
// stays.
Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (const auto &route : routes_) {
    if (route.path == "/") catchAll_ = &route;
    else if (route.path.ends_with('/')) subtrees_.push_back(&route);
    else exact_.emplace(route.path, &route);
    if (route.path == "/static/") staticTree_ = &route;
  }
}

const Route *Router::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  // The first subtree in table order wins, not the longest: "/api/jobs/" must be listed before
  // "/api/" to be reached.
  for (const Route *tree : subtrees_)
    if (path.starts_with(tree->path)) return tree;
  return catchAll_;
}

namespace {

// A path as it may stand in a Location header.
std::string escapePath(std::string_view path) {
  static constexpr std::string_view keep = "-._~/!$&'()*+,;=:@";
  std::string out;
  for (char c : path) {
    // `isalnum` is undefined for negative values, so bytes above 127 need the cast. A space
    // becomes "%20" and "?" becomes "%3F", so a path can't start a query by itself.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || keep.find(c) != std::string_view::npos) out += c;
    else out += fmt::format("%{:02X}", u);
  }
  return out;
}

}  // namespace

bool Router::runsOnLoop(const Request &req) const {
  std::string clean = cleanPath(req.path);
  if (clean != req.path) return true;  // a redirect
  const Route *route = match(clean);
  return !route || route->onLoop;
}

BodyPlan Router::bodyPlan(const Request &req) const {
  const Route *route = match(req.path);
  BodyRule rule = route ? route->body : BodyRule{};
  // A route open to anyone never lets a body reach a worker unread.
  if (route && rule.open) return {BodyPlan::Read, rule.limit, rule.deadline};
  if (!requestSession(req)) return {BodyPlan::Withhold};
  std::string_view type = req.header("Content-Type");
  static constexpr std::string_view kMultipart = "multipart/";
  if (type.size() >= kMultipart.size() && strncasecmp(type.data(), kMultipart.data(), kMultipart.size()) == 0)
    return {BodyPlan::Stream};
  return {BodyPlan::Read, rule.limit, rule.deadline};
}

void Router::dispatch(const Request &req, Response &res, const Body &body) const {
  std::string clean = cleanPath(req.path);
  // "/static" alone doesn't match the "/static/" subtree; the changed path makes the next check
  // redirect to it.
  if (staticTree_ && clean == "/static") clean = "/static/";
  if (clean != req.path) {
    std::string location = escapePath(clean);
    if (!req.query.empty()) location += "?" + req.query;
    return redirect(res, 301, location);
  }
  if (isCrossOriginRequest(req)) return refuseCrossOrigin(res);
  const Route *route = match(clean);
  if (!route) return replyText(res, 404, "404 page not found");
  route->handler(req, res, body);
}

}  // namespace vt
