/*
 * Serves the fleet page and the panel's public key, and stores the dependencies that fleet code
 * reads through fleet::deps().
 */
#include "fleet/fleet.h"

#include "core/http/handler.h"
#include "core/panel/pages.h"
#include "fleet/runner.h"
#include "fleet/store.h"

namespace vt {

void setFleetDeps(FleetDeps d) { fleet::deps() = std::move(d); }

void handleFleetPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"fleet", "[Fleet]", PageErrorStyle::Plain, ""});
}

void handleFleetKey(const Request &req, Response &res, const Body &) {
  if (req.method != "GET" && req.method != "HEAD") return replyResult(res, 405, "error", "Method not allowed");
  auto key = fleet::publicKey();
  // The HTTP status stays 200 when no key can be made; the status field carries the error.
  if (!key) return replyResult(res, 200, "error", "Making the fleet's key failed: " + key.error());
  replyResult(res, 200, "success", "", Json{{"public_key", *key}, {"command", fleet::authorizeCommand(*key)}});
}

}  // namespace vt
