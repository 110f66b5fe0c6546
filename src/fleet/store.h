// The fleet's state folder (fleet/ under the state folder): its paths, the
// hosts, their last checks and the running check held under one lock, and
// what the route table handed over of other features.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/system/jobs.h"
#include "fleet/fleet.h"

namespace vt::fleet {

FleetDeps &deps();

std::string fleetDir();
std::string keyPath();
std::string knownHostsPath();

std::string nowRfc3339();

// The file's text, or `fallback` when it cannot be read.
std::string readOr(const std::string &path, std::string fallback = "");

// Hosts, last checks and the running check, under one lock.
struct Store {
  std::mutex mu;
  bool loaded = false;
  std::vector<FleetHost> hosts;
  std::map<std::string, HostCheck> checks;
  std::set<std::string> checking;
  std::weak_ptr<Job> checkJob;
};

Store &store();

// Reads hosts.json and checks.json the first time.
void loadLocked(Store &s);
std::expected<void, std::string> ensureDir();
// hosts.json, and inventory.yml for an administrator who runs Ansible by hand.
std::expected<void, std::string> saveHostsLocked(const Store &s);
// checks.json; a failure is logged.
void saveChecksLocked(const Store &s);

}  // namespace vt::fleet
