// The cron tool: the jobs of root's crontab, added, deleted and switched off
// and on through `crontab`.
#pragma once

#include "core/http/http.h"
#include "core/panel/audit.h"
#include "cron/parse.h"

namespace vt {

void handleCronPage(const Request &req, Response &res, const Body &body);
void handleCronApi(const Request &req, Response &res, const Body &body);
// The actions of handleCronApi that only read (the audit skips them).
ReadOnlyActions cronReadOnlyActions();

}  // namespace vt
