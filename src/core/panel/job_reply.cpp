/*
 * Starts a job for a request and puts the job's number in the reply's header and JSON body; when a
 * running job stands in the way, the answer is a 409 naming that one.
 */
#include "core/panel/job_reply.h"

#include "core/base/json.h"

namespace vt {

void markJobReply(Response &res, const Job &job) {
  // Set before the early returns, so that a plain-text or unparsable reply still names its job.
  res.setHeader("X-Job-Id", std::to_string(job.id()));
  if (res.headers.get("Content-Type").find("json") == std::string_view::npos) return;
  auto doc = parseJsonObject(res.body);
  if (!doc) return;
  (*doc)["job_id"] = job.id();
  res.body = toJsonText(*doc);
}

void replyJobConflict(Response &res, const JobConflict &conflict) {
  res.setHeader("X-Job-Id", std::to_string(conflict.running->id()));
  replyJson(res, 409, Json{{"status", "error"}, {"message", conflict.message}, {"job_id", conflict.running->id()}});
}

void runJobForReply(const JobStart &what, const std::function<void(Response &)> &work, Response &res) {
  Response done;
  auto job = jobs().start(what, [&](Job &) {
    work(done);
    auto reply = parseJsonObject(done.body);
    // A body that is no JSON object or lacks "status" makes the job failed; the reply itself is
    // passed on unchanged.
    bool ok = reply && reply->contains("status") && (*reply)["status"] == "success";
    return ok ? JobEnd::succeeded() : JobEnd::failed();
  });
  if (!job) return replyJobConflict(res, job.error());
  // `work` and `done` live on this stack: the job is waited for to its end.
  (*job)->wait();
  res = std::move(done);
  markJobReply(res, **job);
}

}  // namespace vt
