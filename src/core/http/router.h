// The road of a request: the path rules, the cross-site check, the session
// check (authMiddleware) and the request timer (logRequest) in front of the
// handlers of the route table.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/http/http.h"

namespace vt {

// How a route's request bodies reach its handler. A body is read whole on the
// event loop before the handler is scheduled, so no client can hold a worker
// thread by sending slowly. On a route that needs a session, a body is read
// only for a live one, and a multipart body (an upload) is streamed to the
// handler instead, after the session check.
struct BodyRule {
  std::size_t limit = kMaxJsonBody;    // the most that is held in memory (413 beyond)
  std::chrono::seconds deadline{120};  // for the whole body, from the end of the header
  bool open = false;                   // no session needed: every body read whole (the login form)
};

// The login form: a name and a password, from anyone, whole within 10 s.
inline constexpr BodyRule kLoginBody{.limit = 64 * 1024, .deadline = std::chrono::seconds(10), .open = true};

struct Route {
  // Exact, except a path ending in "/" (its subtree: "/static/", "/api/jobs/")
  // and "/" (everything else).
  std::string path;
  Handler handler;
  // True for handlers that never block (compiled-in files, the live log):
  // they run on the event loop. Every other handler runs on a worker thread.
  bool onLoop = false;
  BodyRule body = {};
};

// What the server does with a request's body before its handler runs.
struct BodyPlan {
  enum How {
    Read,      // read it whole on the loop, within `limit` and `deadline`
    Stream,    // the handler streams it (multipart, with a live session)
    Withhold,  // never read: the request has no session and its route needs one
  } how = Withhold;
  std::size_t limit = 0;
  std::chrono::seconds deadline{0};
};

// The clean form of a request path: "." and ".." resolved, doubled slashes
// merged, a trailing slash kept.
std::string cleanPath(std::string_view path);

// Lets a request through only with a live session; otherwise 401 JSON for
// API callers, a redirect to /login for pages.
Handler authMiddleware(Handler next);

// Times the handler and prints a "[SLOW]" line when it took over 100 ms.
Handler logRequest(Handler next);
inline constexpr std::chrono::milliseconds kSlowRequest{100};
// The "[SLOW]" line for a request that took `elapsed`, or empty when it was fast enough.
std::string slowRequestLine(std::string_view method, std::string_view path, std::chrono::nanoseconds elapsed);

// True for a state-changing request (or a WebSocket handshake) that a page of another site sent: the
// browser's Sec-Fetch-Site says so (anything but same-origin or none), or,
// without it, Origin names another host than the request's (X-Forwarded-Host
// when a trusted proxy sent it, else Host).
bool isCrossOriginRequest(const Request &req);

class Router {
 public:
  explicit Router(std::vector<Route> routes);
  // The route that serves a clean path.
  const Route *match(std::string_view path) const;
  // True when the request is answered without blocking (see Route::onLoop).
  bool runsOnLoop(const Request &req) const;
  // How the body of a request that runs on a worker is read (looks up the session).
  BodyPlan bodyPlan(const Request &req) const;
  void dispatch(const Request &req, Response &res, const Body &body) const;

 private:
  std::vector<Route> routes_;
  std::unordered_map<std::string_view, const Route *> exact_;
  std::vector<const Route *> subtrees_;
  const Route *staticTree_ = nullptr;
  const Route *catchAll_ = nullptr;
};

}  // namespace vt
