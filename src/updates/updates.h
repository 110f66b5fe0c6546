// The updates tool: what APT can upgrade, and the upgrade of everything.
#pragma once

#include "core/http/http.h"
#include "core/panel/audit.h"
#include "updates/parse.h"

namespace vt {

void handleUpdatesPage(const Request &req, Response &res, const Body &body);
void handleUpdatesApi(const Request &req, Response &res, const Body &body);
// The actions of handleUpdatesApi that only read (the audit skips them).
ReadOnlyActions updatesReadOnlyActions();

}  // namespace vt
