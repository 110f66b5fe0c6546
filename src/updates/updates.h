// The updates tool: what APT can upgrade, and the upgrade of everything.
#pragma once

#include "core/http/http.h"
#include "updates/parse.h"

namespace vt {

void handleUpdatesPage(const Request &req, Response &res, const Body &body);
void handleUpdatesApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
