// The log viewer: the last lines of a file below /var/log/ or /home/, read with tail.
#pragma once

#include "core/http.h"
#include "logs/parse.h"

namespace vt {

void handleLogsPage(const Request &req, Response &res, const Body &body);
void handleLogsApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
