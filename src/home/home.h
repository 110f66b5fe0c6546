// The dashboard.
#pragma once

#include "core/http.h"

namespace vt {

void handleIndex(const Request &req, Response &res, const Body &body);

}  // namespace vt
