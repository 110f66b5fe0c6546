// The road of a request: the path rules, the cross-site check, the session
// check (authMiddleware) and the request timer (logRequest) in front of the
// handlers of the route table.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/http.h"

namespace vt {

struct Route {
  std::string path;  // exact, except "/static/" (its subtree) and "/" (everything else)
  Handler handler;
  // True for handlers that never block (compiled-in files, the live log):
  // they run on the event loop. Every other handler runs on a worker thread.
  bool onLoop = false;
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

// True for a state-changing request that a page of another site sent.
bool isCrossOriginRequest(const Request &req);

class Router {
 public:
  explicit Router(std::vector<Route> routes);
  // The route that serves a clean path.
  const Route *match(std::string_view path) const;
  // True when the request is answered without blocking (see Route::onLoop).
  bool runsOnLoop(const Request &req) const;
  void dispatch(const Request &req, Response &res, const Body &body) const;

 private:
  std::vector<Route> routes_;
  std::unordered_map<std::string_view, const Route *> exact_;
  const Route *staticTree_ = nullptr;
  const Route *catchAll_ = nullptr;
};

}  // namespace vt
