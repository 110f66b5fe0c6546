/*
 * Keeps a process-wide list of listeners and calls them in the order they were added, with one
 * mutex guarding the list.
 */
#include "core/system/unit_events.h"

#include <mutex>
#include <vector>

namespace vt {
namespace {

std::mutex listenersLock;
std::vector<UnitListener> &listeners() {
  static std::vector<UnitListener> all;
  return all;
}

}  // namespace

void onUnitChanged(UnitListener listener) {
  std::lock_guard lock(listenersLock);
  listeners().push_back(std::move(listener));
}

void unitChanged(std::string_view unit) {
  // Calling from a copy leaves the lock free, so a listener may itself call onUnitChanged or
  // unitChanged without deadlock.
  std::vector<UnitListener> copy;
  {
    std::lock_guard lock(listenersLock);
    copy = listeners();
  }
  for (const auto &listener : copy) listener(unit);
}

std::string_view serviceName(std::string_view unit) {
  if (unit.ends_with(".service")) unit.remove_suffix(std::string_view(".service").size());
  return unit;
}

}  // namespace vt
