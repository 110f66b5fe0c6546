// The process tool: the fifty busiest processes, and kill -9.
#pragma once

#include <vector>

#include "core/http/http.h"
#include "processes/parse.h"

namespace vt {

// Runs ps and parses what it printed (an empty list when it could not run).
std::vector<ProcessInfo> getProcesses();

void handleProcessesPage(const Request &req, Response &res, const Body &body);
void handleProcessesApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
