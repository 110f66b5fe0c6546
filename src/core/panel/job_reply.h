// What a request that starts a job answers: the job named in the reply, the
// refusal while another holds its lock, a reply that waits for the job's end.
#pragma once

#include <functional>

#include "core/http/http.h"
#include "core/system/jobs.h"

namespace vt {

// The reply of a request that started `job`: the X-Job-Id header, and, for a
// JSON reply, its member "job_id" (call it after the reply is written).
void markJobReply(Response &res, const Job &job);
// 409 {"status":"error","message":"An upgrade is already running (...)","job_id":N}.
void replyJobConflict(Response &res, const JobConflict &conflict);

// A job whose request waits for its end and answers what `work` wrote (with
// the job named): the job succeeded when that reply says "status": "success".
void runJobForReply(const JobStart &what, const std::function<void(Response &)> &work, Response &res);

}  // namespace vt
