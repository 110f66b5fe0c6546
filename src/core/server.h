// The HTTP listener: one thread per connection, so that live-log streams
// and long commands never starve other requests.
#pragma once

#include <string>

#include "core/router.h"

namespace vt {

// Serves until the listener fails; returns the reason.
std::string serve(const std::string &port, const Router &router);

}  // namespace vt
