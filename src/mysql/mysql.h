// The MySQL manager: service control, backups, configuration, the root
// password, query plans, the slow query log and the per-session console, all
// behind one JSON dispatcher.
#pragma once

#include <string>

#include "core/http/http.h"
#include "core/panel/audit.h"
#include "mysql/parse.h"

namespace vt {

// The slow log settings, asked of the server as root (empty when the password is wrong).
MySQLSlowLogConfig getSlowLogConfig(const std::string &rootPassword);
// The newest entries of the log file; an unreadable file gives none.
std::vector<SlowQueryEntry> parseSlowLog(const std::string &path);

void handleMySQLPage(const Request &req, Response &res, const Body &body);
void handleMySQLApi(const Request &req, Response &res, const Body &body);
// The actions of handleMySQLApi that only read (the audit skips them).
ReadOnlyActions mysqlReadOnlyActions();

}  // namespace vt
