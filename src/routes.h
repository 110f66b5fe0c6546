#pragma once

#include <functional>
#include <vector>

#include "core/http/router.h"

namespace vt {

// Every path the panel serves, with its wrappers, in registration order.
std::vector<Route> routeTable();

// What starts with serving, after the routes (the metrics sampler); main runs each once.
std::vector<std::function<void()>> startupHooks();

}  // namespace vt
