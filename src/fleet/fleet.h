// The fleet: many servers seen and updated from this panel, through Ansible
// over SSH with the panel's own key. Hosts, their last checks and the
// recorded host keys live under the state folder (fleet/).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/http/http.h"
#include "core/panel/audit.h"
#include "fleet/inventory.h"
#include "fleet/playbook.h"

namespace vt {

// What the fleet needs of other features, handed over by the route table.
struct FleetDeps {
  UpdateCounter countUpdates;  // the updates page's reading of `apt list --upgradable`
  // Where the profile finds what other features manage here.
  std::string sitesAvailable = "/etc/nginx/sites-available/", sitesEnabled = "/etc/nginx/sites-enabled/";
  std::vector<std::string> phpInis;                                    // the php.ini files the PHP editor writes
  std::function<std::vector<std::string>(std::string_view)> ufwAdded;  // `ufw show added` read as rule lines
};
void setFleetDeps(FleetDeps deps);

void handleFleetPage(const Request &req, Response &res, const Body &body);
void handleFleetApi(const Request &req, Response &res, const Body &body);
// The actions of handleFleetApi that only read (the audit skips them).
ReadOnlyActions fleetReadOnlyActions();
void handleFleetKey(const Request &req, Response &res, const Body &body);
void handleFleetProfile(const Request &req, Response &res, const Body &body);

}  // namespace vt
