// Word that a systemd unit may have changed state: whoever acts on a unit
// (start, stop, restart, enable ...) says so, and whoever keeps something
// derived from a unit's state (a cached status) listens and forgets it.
// Listeners are added at start-up, before any request; each is called on the
// thread that made the change, after the change, and must return quickly.
#pragma once

#include <functional>
#include <string_view>

namespace vt {

// `unit` as the actor named it: "nginx", "nginx.service" ...
using UnitListener = std::function<void(std::string_view unit)>;

void onUnitChanged(UnitListener listener);
void unitChanged(std::string_view unit);

// A unit name without its ".service" suffix, for comparing names given either way.
std::string_view serviceName(std::string_view unit);

}  // namespace vt
