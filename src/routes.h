#pragma once

#include <vector>

#include "core/router.h"

namespace vt {

// Every path the panel serves, with its wrappers, in registration order.
std::vector<Route> routeTable();

}  // namespace vt
