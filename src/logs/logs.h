// The log viewer: the last lines of a file below /var/log/ or /home/, read with tail,
// or of the systemd journal (of one unit or all), read with journalctl.
#pragma once

#include "core/http/http.h"
#include "logs/parse.h"

namespace vt {

void handleLogsPage(const Request &req, Response &res, const Body &body);
void handleLogsApi(const Request &req, Response &res, const Body &body);
// GET: the sources the page offers (the installed PHP-FPMs' logs found from their configuration).
void handleLogSourcesApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
