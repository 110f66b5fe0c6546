#include "processes/processes.h"

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/single_flight.h"
#include "core/panel/pages.h"
#include "core/system/process.h"
#include "core/system/tool.h"

namespace vt {
namespace {

Json toJson(const ProcessInfo &p) {
  return Json{{"pid", p.PID}, {"user", p.User},       {"cpu", p.CPU},
              {"mem", p.MEM}, {"command", p.Command}, {"args", p.Args}};
}

// Every open page polls the list; requests that arrive while a listing runs
// share its reply instead of starting ps again.
SingleFlight<std::string> listing;

std::string listingReply() {
  Json reply = nullptr;
  for (const auto &p : getProcesses()) reply.push_back(toJson(p));
  return toJsonText(reply);
}

}  // namespace

std::vector<ProcessInfo> getProcesses() {
  SpawnOptions ps;
  ps.args = {"ps", "-eo", "pid,user,pcpu,pmem,comm", "--no-headers", "--sort=-pcpu"};
  auto result = runProcess(ps);
  auto list = parseProcessList(result ? result->out : std::string());
  for (auto &p : list) {
    auto cmdline = readWholeFile("/proc/" + std::to_string(p.PID) + "/cmdline");
    p.Args = commandLine(cmdline ? *cmdline : std::string_view(), p.Command);
  }
  return list;
}

void handleProcessesPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"processes", "[Processes]", PageErrorStyle::Plain, "Page Render"});
}

void handleProcessesApi(const Request &req, Response &res, const Body &body) {
  if (req.method == "GET") {
    res.status = 200;
    return res.setContent(listing.run(listingReply), "application/json");
  }
  if (req.method == "POST") {
    auto text = body.read();
    if (auto pid = text ? parseKillRequest(*text) : std::nullopt) {
      // kill's own outcome is told beside the "ok": whether the signal was
      // sent, and kill's words when it was not (a process already gone).
      auto run = runTool({"kill", "-9", std::to_string(*pid)});
      Json reply{{"status", "ok"}, {"killed", !run.failure.has_value()}};
      reply["detail"] = run.failure ? fmt::format("Process {} was not killed: {}", *pid, *run.failure)
                                    : fmt::format("Process {} was sent SIGKILL", *pid);
      // The page only reads the JSON; this reply has never been labelled as JSON.
      res.status = 200;
      return res.setContent(toJsonText(reply), "text/plain; charset=utf-8");
    }
  }
  replyText(res, 400, "Invalid request");
}

}  // namespace vt
