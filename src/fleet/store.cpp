/*
 * Keeps the fleet's hosts and last checks in one in-memory store and as JSON files in the fleet
 * folder. Callers lock the store's mutex, call loadLocked() before using the data, and call a save
 * function after a change. Saving hosts reports its error to the caller, while saving checks only
 * prints it.
 */
#include "fleet/store.h"

#include <ctime>

#include "core/base/config.h"
#include "core/base/duration.h"
#include "core/base/out.h"
#include "core/system/files.h"
#include "core/system/state.h"

namespace vt::fleet {

// One object for the whole process, returned by reference: what is assigned through it is seen by
// later callers.
FleetDeps &deps() {
  static FleetDeps d;
  return d;
}

std::string fleetDir() { return stateDir() + "/fleet"; }
std::string keyPath() { return fleetDir() + "/id_ed25519"; }
std::string knownHostsPath() { return fleetDir() + "/known_hosts"; }

std::string nowRfc3339() { return rfc3339(std::time(nullptr)); }

std::string readOr(const std::string &path, std::string fallback) {
  auto text = readWholeFile(path);
  return text ? *text : fallback;
}

// Hosts, last checks and the running check, under one lock.
Store &store() {
  static Store s;
  return s;
}

void loadLocked(Store &s) {
  if (s.loaded) return;
  // Set before reading, so a missing or damaged file is not tried again on later calls. The
  // functions ending in Locked take no lock themselves; the caller must hold s.mu.
  s.loaded = true;
  s.hosts = parseHostsFile(readOr(fleetDir() + "/hosts.json"));
  Json checks = parseJson(readOr(fleetDir() + "/checks.json", "{}"));
  if (checks.is_object())
    for (const auto &[name, c] : checks.items()) s.checks[name] = checkFromJson(c);
}

// Mode 0700, because the private key lies in this folder.
std::expected<void, std::string> ensureDir() { return makeDirs(fleetDir(), 0700); }

std::expected<void, std::string> saveHostsLocked(const Store &s) {
  if (auto made = ensureDir(); !made) return made;
  // hosts.json goes first. An error from the inventory below is returned as well, although the
  // hosts are already saved by then.
  if (auto done = replaceFile(fleetDir() + "/hosts.json", hostsFileText(s.hosts), exactMode(0600)); !done) return done;
  // For an administrator who wants to run Ansible by hand.
  return replaceFile(fleetDir() + "/inventory.yml", inventoryYaml(s.hosts), exactMode(0600));
}

void saveChecksLocked(const Store &s) {
  Json all = Json::object();
  for (const auto &[name, c] : s.checks) all[name] = toJson(c);
  if (ensureDir()) {
    if (auto done = replaceFile(fleetDir() + "/checks.json", all.dump() + "\n", exactMode(0600)); !done)
      sayf("[Fleet] Saving the checks failed: {}\n", done.error());
  }
}

}  // namespace vt::fleet
