// The Jobs page and /api/jobs: the list of jobs, one job's record and
// transcript, its live stream (server-sent events) and its cancel.
#pragma once

#include "core/http/http.h"

namespace vt {

void handleJobsPage(const Request &req, Response &res, const Body &body);
// GET /api/jobs[?state=running]
void handleJobsApi(const Request &req, Response &res, const Body &body);
// /api/jobs/ID (GET), /api/jobs/ID/stream (GET), /api/jobs/ID/cancel (POST)
void handleJobApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
