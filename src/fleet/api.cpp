// /api/fleet: the host list, adding and removing hosts, their recorded keys,
// checks and runs of a task on some hosts.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/text.h"
#include "core/http/handler.h"
#include "core/http/session.h"
#include "core/panel/actions.h"
#include "core/panel/job_reply.h"
#include "core/system/files.h"
#include "core/system/jobs.h"
#include "core/system/logstream.h"
#include "core/system/tool.h"
#include "fleet/fleet.h"
#include "fleet/runner.h"
#include "fleet/script.h"
#include "fleet/store.h"
#include "scripts/lookup.h"

namespace vt {
namespace {

using namespace fleet;

// Builds the one-line summary that runCheck logs. An unknown update count is left out rather than
// shown as zero. Example: a reachable web1 on Debian with 12 updates, 3 of them for security, and
// a pending reboot gives "web1: Debian, 12 updates (3 security), reboot required".
std::string describe(const std::string &name, const HostCheck &c) {
  if (!c.Reachable) return name + ": unreachable: " + c.Error;
  std::string s = name + ": " + (c.Os.empty() ? "reachable" : c.Os);
  if (c.Updates) s += fmt::format(", {} updates ({} security)", *c.Updates, c.SecurityUpdates.value_or(0));
  if (c.RebootRequired.value_or(false)) s += ", reboot required";
  return s;
}

// Body of the job that startCheck launches. Each answer goes into the store as it arrives, so a
// list requested meanwhile already shows it; the pass after the playbook gives the silent hosts a
// result too.
JobEnd runCheck(std::vector<FleetHost> targets) {
  sendLog(fmt::format(">>> Checking {} {}", targets.size(), targets.size() == 1 ? "host" : "hosts"));
  std::set<std::string> answered;
  auto run = runPlaybook(targets, checkPlaybook(), [&](const FleetEvent &e) {
    // Only these three kinds settle a host here. Letting others through would store a check under
    // a blank name or count a host as answered too early.
    if (e.Host.empty() ||
        (e.kind != FleetEvent::Ok && e.kind != FleetEvent::Failed && e.kind != FleetEvent::Unreachable))
      return;
    HostCheck c;
    if (e.kind == FleetEvent::Unreachable) {
      c = unreachableCheck(resultMessage(e.Result));
    } else if (e.kind == FleetEvent::Failed) {
      c = unreachableCheck(resultMessage(e.Result));
    } else {
      std::string out = e.Result.is_object() && e.Result.contains("stdout") && e.Result["stdout"].is_string()
                            ? e.Result["stdout"].get<std::string>()
                            : "";
      // The counter comes from another feature through setFleetDeps. Without one, a counter that
      // returns an empty UpdateCount stands in, so parseProbe has something to call.
      c = parseProbe(out, deps().countUpdates ? deps().countUpdates
                                              : UpdateCounter([](std::string_view) { return UpdateCount{}; }));
    }
    c.Checked = nowRfc3339();
    // Logged before c is moved into the store, after which its contents can no longer be relied
    // on, and before the lock is taken.
    sendLog(describe(e.Host, c));
    answered.insert(e.Host);
    auto &s = store();
    std::lock_guard lock(s.mu);
    s.checks[e.Host] = std::move(c);
    s.checking.erase(e.Host);
  });
  // The reason given to hosts that never answered: the failure to run, else the tail of the error
  // output, else the exit status, so it is never blank.
  std::string why = run.failure ? *run.failure : lastLines(run.errors);
  if (why.empty()) why = fmt::format("ansible-playbook ended with exit status {}", run.exitCode);
  std::size_t reached = 0;
  {
    auto &s = store();
    std::lock_guard lock(s.mu);
    // Covers hosts for which the callback saw no answer, for instance when the playbook stopped
    // early. Without this pass their names would stay in s.checking and keep showing as being
    // checked.
    for (const auto &h : targets) {
      s.checking.erase(h.Name);
      if (!answered.count(h.Name)) {
        HostCheck c = unreachableCheck("No answer: " + why);
        c.Checked = nowRfc3339();
        s.checks[h.Name] = c;
      } else if (s.checks[h.Name].Reachable) {
        ++reached;
      }
    }
    // One write for the whole run, made after the pass so that hosts without an answer are
    // included.
    saveChecksLocked(s);
  }
  if (run.failure) {
    sendLog(">>> Check failed: " + *run.failure);
    return JobEnd::failed();
  }
  sendLog(fmt::format(">>> Check done: {} of {} reachable", reached, targets.size()));
  // Unreachable hosts are part of the answer; the job fails when Ansible did not finish.
  return run.finished ? JobEnd{true, run.exitCode} : JobEnd{false, run.exitCode};
}

Json hostKeysJson(const std::map<std::string, std::vector<HostKey>> &known, const FleetHost &h) {
  Json keys = Json::array();
  auto it = known.find(knownHostsName(h.Address, h.Port));
  if (it != known.end())
    for (const auto &k : it->second) keys.push_back(Json{{"type", k.Type}, {"fingerprint", k.Fingerprint}});
  return keys;
}

void replyList(Response &res) {
  auto known = parseKnownHosts(readOr(knownHostsPath()));
  auto &s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  // Pointers into s.hosts spare copying the hosts for the sort. They hold only while the lock is
  // kept and the vector is unchanged.
  std::vector<const FleetHost *> order;
  for (const auto &h : s.hosts) order.push_back(&h);
  auto checkOf = [&](const FleetHost *h) -> std::optional<HostCheck> {
    auto it = s.checks.find(h->Name);
    return it == s.checks.end() ? std::nullopt : std::optional(it->second);
  };
  // Hosts that need attention come first and ties go by name: an unreachable web2 (rank 0)
  // precedes db1 with security updates (rank 1), and app1 precedes db2 when both have rank 4.
  std::stable_sort(order.begin(), order.end(), [&](const FleetHost *a, const FleetHost *b) {
    int ra = attentionRank(checkOf(a)), rb = attentionRank(checkOf(b));
    return ra != rb ? ra < rb : a->Name < b->Name;
  });
  Json hosts = Json::array();
  std::set<std::string> groups;
  for (const auto *h : order) {
    Json j = toJson(*h);
    auto c = checkOf(h);
    j["last_check"] = c ? toJson(*c) : Json(nullptr);
    j["checking"] = s.checking.count(h->Name) > 0;
    j["host_keys"] = hostKeysJson(known, *h);
    hosts.push_back(std::move(j));
    groups.insert(h->Groups.begin(), h->Groups.end());
  }
  // The store does not keep the job alive: lock() gives null once the job is gone, and an ended
  // job counts as none, so check_job is an id only while a check runs.
  auto job = s.checkJob.lock();
  Json more{{"hosts", std::move(hosts)}, {"groups", Json(std::vector<std::string>(groups.begin(), groups.end()))}};
  more["check_job"] = job && job->running() ? Json(job->id()) : Json(nullptr);
  replyResult(res, 200, "success", "", more);
}

// The name identifies a host in checks, marks and requests, so it must be unique; address and port
// may repeat. The duplicate test and the insertion share one locked section, so two requests
// cannot both add the same name.
void addHost(Response &res, const Json &request) {
  auto host = hostFromJson(request);
  if (!host) return replyResult(res, 400, "error", host.error());
  if (auto reserved = reservedNameProblem(*host)) return replyResult(res, 400, "error", *reserved);
  auto &s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  if (std::any_of(s.hosts.begin(), s.hosts.end(), [&](const FleetHost &h) { return h.Name == host->Name; }))
    return replyResult(res, 409, "error", "A host named " + host->Name + " already exists");
  s.hosts.push_back(*host);
  // If the file cannot be written, the new host is taken out again, so memory does not list a host
  // that the file lacks.
  if (auto saved = saveHostsLocked(s); !saved) {
    s.hosts.pop_back();
    return replyResult(res, 200, "error", "Saving the hosts failed: " + saved.error());
  }
  sendLog(">>> Fleet: added " + host->Name + " (" + host->Address + ")");
  replyResult(res, 200, "success", "Host " + host->Name + " added", Json{{"host", toJson(*host)}});
}

// Forgets the recorded keys of an address and port unless another host still uses them.
std::expected<void, std::string> forgetKeyLocked(const Store &s, const FleetHost &host, bool evenIfShared) {
  std::string name = knownHostsName(host.Address, host.Port);
  bool shared = std::any_of(s.hosts.begin(), s.hosts.end(), [&](const FleetHost &h) {
    return h.Name != host.Name && knownHostsName(h.Address, h.Port) == name;
  });
  // removeHost passes false and so keeps a key that another host relies on; forgetKey passes true,
  // since there the key itself is what should go.
  if (shared && !evenIfShared) return {};
  auto text = readWholeFile(knownHostsPath());
  if (!text) return {};
  return replaceFile(knownHostsPath(), withoutKnownHost(*text, name), exactMode(0600));
}

// On an empty result the reply is already written, so a caller must return without answering
// again.
std::optional<std::string> nameOf(const Json &request, Response &res) {
  auto name = memberString(request, "name");
  if (!name || !*name || !isValidHostName(**name)) {
    replyResult(res, 400, "error", "Invalid name");
    return std::nullopt;
  }
  return **name;
}

// The host a request names, with the store locked and loaded; a 400 or a
// 404 has been answered when there is none.
std::vector<FleetHost>::iterator namedHostLocked(Store &s, const Json &request, Response &res) {
  auto name = nameOf(request, res);
  // end() is the one sign of failure, so callers compare with it before using the iterator. A
  // found iterator is valid only until the lock is released or s.hosts changes.
  if (!name) return s.hosts.end();
  loadLocked(s);
  auto it = std::find_if(s.hosts.begin(), s.hosts.end(), [&](const FleetHost &h) { return h.Name == *name; });
  if (it == s.hosts.end()) replyResult(res, 404, "error", "Unknown host: " + *name);
  return it;
}

void removeHost(Response &res, const Json &request) {
  auto &s = store();
  std::lock_guard lock(s.mu);
  auto it = namedHostLocked(s, request, res);
  if (it == s.hosts.end()) return;
  // A copy, because the erase below invalidates the iterator while the name is still needed for
  // the checks, the log and the reply.
  FleetHost gone = *it;
  // Goes first, while the host is still listed: if the key cannot be forgotten, the host stays and
  // the request can be repeated.
  if (auto forgot = forgetKeyLocked(s, gone, false); !forgot)
    return replyResult(res, 200, "error", "Forgetting the host key failed: " + forgot.error());
  s.hosts.erase(it);
  s.checks.erase(gone.Name);
  if (auto saved = saveHostsLocked(s); !saved)
    return replyResult(res, 200, "error", "Saving the hosts failed: " + saved.error());
  saveChecksLocked(s);
  sendLog(">>> Fleet: removed " + gone.Name);
  replyResult(res, 200, "success", "Host " + gone.Name + " removed");
}

void forgetKey(Response &res, const Json &request) {
  auto &s = store();
  std::lock_guard lock(s.mu);
  auto it = namedHostLocked(s, request, res);
  if (it == s.hosts.end()) return;
  if (auto forgot = forgetKeyLocked(s, *it, true); !forgot)
    return replyResult(res, 200, "error", "Forgetting the host key failed: " + forgot.error());
  sendLog(">>> Fleet: forgot the recorded host key of " + it->Name + "; the next contact records the new one");
  replyResult(res, 200, "success", "The recorded host key of " + it->Name + " is forgotten");
}

void startCheck(const Request &req, Response &res, const Json &request) {
  auto group = memberString(request, "group");
  if (!group || (*group && !(*group)->empty() && !isValidGroupName(**group)))
    return replyResult(res, 400, "error", "Invalid group");
  std::string label = *group ? **group : "";
  auto &s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  // One check at a time: a second request gets a 409 with the id of the job that is still running.
  if (auto running = s.checkJob.lock(); running && running->running()) {
    replyResult(res, 409, "error", fmt::format("A check is already running (job {})", running->id()),
                Json{{"job_id", running->id()}});
    return;
  }
  std::vector<FleetHost> targets;
  // Copied, since hostsInGroup returns pointers into s.hosts and the job goes on after this lock
  // is released.
  for (const auto *h : hostsInGroup(s.hosts, label)) targets.push_back(*h);
  if (targets.empty())
    return replyResult(res, 400, "error", label.empty() ? "No hosts to check" : "No hosts in group " + label);
  JobStart what{
      .kind = "fleet-check", .title = label.empty() ? "all hosts" : "group " + label, .user = requestUser(req)};
  auto job = jobs().start(what, [targets](Job &) { return runCheck(targets); });
  if (!job) return replyJobConflict(res, job.error());
  s.checkJob = *job;
  // The lock is still held, so a quick answer waits at the lock in runCheck and cannot clear a
  // mark before it is set here. Marking only after a successful start keeps a refused job from
  // leaving hosts marked.
  for (const auto &h : targets) s.checking.insert(h.Name);
  replyResult(res, 200, "success",
              fmt::format("Checking {} {}", targets.size(), targets.size() == 1 ? "host" : "hosts"),
              Json{{"hosts", targets.size()}});
  markJobReply(res, **job);
}

// Accepts the characters of systemd unit names, including the backslash of escaped names. A
// leading dash is refused because a command could take it for an option.
bool isValidUnit(std::string_view unit) {
  if (unit.empty() || unit.size() > 256 || unit[0] == '-') return false;
  return std::all_of(unit.begin(), unit.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '.' || c == '@' || c == '-' ||
           c == '\\';
  });
}

void runAction(const Request &req, Response &res, const Json &request) {
  auto taskName = memberString(request, "task");
  if (!taskName || !*taskName) return replyResult(res, 400, "error", "Invalid task");
  auto task = fleetTaskFromName(**taskName);
  if (!task) return replyResult(res, 400, "error", "Invalid task");
  FleetRun run;
  run.Task = *task;
  if (auto serial = memberString(request, "serial"); !serial) {
    return replyResult(res, 400, "error", "Invalid serial");
  } else if (*serial) {
    if (!isValidSerial(**serial)) return replyResult(res, 400, "error", "Invalid serial");
    run.Serial = **serial;
  }
  std::string title;
  if (run.Task == FleetTask::RestartService) {
    auto unit = memberString(request, "service");
    if (!unit || !*unit || !isValidUnit(**unit)) return replyResult(res, 400, "error", "Invalid service");
    run.Unit = **unit;
    title = "restart " + run.Unit;
  } else if (run.Task == FleetTask::Script) {
    auto id = memberString(request, "script");
    if (!id || !*id || (*id)->empty()) return replyResult(res, 400, "error", "Invalid script");
    std::optional<Json> parameters;
    if (const Json *p = findMember(request, "parameters"); p && !p->is_null()) {
      if (!p->is_object()) return replyResult(res, 400, "error", "Invalid parameters");
      parameters = *p;
    }
    auto script = catalogueScript(getScriptsDir(), **id, parameters);
    if (!script) return replyResult(res, script.error().Status, "error", script.error().Message);
    run.ScriptPath = script->Path;
    run.ScriptExecutable = script->Executable;
    run.Environment = script->Environment;
    title = "script " + script->Title;
  } else {
    title = std::string(fleetTaskName(run.Task));
  }

  std::vector<FleetHost> targets;
  {
    auto &s = store();
    // Held only while the targets are picked and copied; the block ends before the job starts, so
    // the run itself does not hold up other fleet requests.
    std::lock_guard lock(s.mu);
    loadLocked(s);
    const Json *names = findMember(request, "hosts");
    auto group = memberString(request, "group");
    if (!group) return replyResult(res, 400, "error", "Invalid group");
    // A hosts list takes precedence over a group. Null counts as absent, but an empty array is an
    // error. Unlike startCheck, nothing here falls back to all hosts.
    if (names && !names->is_null()) {
      if (!names->is_array() || names->empty()) return replyResult(res, 400, "error", "Invalid hosts");
      for (const auto &n : *names) {
        if (!n.is_string()) return replyResult(res, 400, "error", "Invalid hosts");
        auto it = std::find_if(s.hosts.begin(), s.hosts.end(),
                               [&](const FleetHost &h) { return h.Name == n.get<std::string>(); });
        if (it == s.hosts.end()) return replyResult(res, 404, "error", "Unknown host: " + n.get<std::string>());
        if (std::none_of(targets.begin(), targets.end(), [&](const FleetHost &t) { return t.Name == it->Name; }))
          targets.push_back(*it);
      }
      // Batches follow the page's order of the hosts, which is the list's.
    } else if (*group && !(*group)->empty()) {
      if (!isValidGroupName(**group)) return replyResult(res, 400, "error", "Invalid group");
      for (const auto *h : hostsInGroup(s.hosts, **group)) targets.push_back(*h);
      if (targets.empty()) return replyResult(res, 400, "error", "No hosts in group " + **group);
    } else {
      return replyResult(res, 400, "error", "Name the hosts or a group");
    }
    if (run.Task == FleetTask::Reboot) {
      // Keeps only hosts whose last check saw a reboot pending. With web1 true, web2 false and
      // web3 never checked, web1 alone remains, since an unknown state counts as no.
      std::erase_if(targets, [&](const FleetHost &h) {
        auto it = s.checks.find(h.Name);
        return it == s.checks.end() || !it->second.RebootRequired.value_or(false);
      });
      if (targets.empty())
        return replyResult(res, 400, "error", "None of these hosts needs a reboot (as of its last check)");
    }
  }
  std::vector<std::string> names;
  for (const auto &h : targets) names.push_back(h.Name);
  title += fmt::format(" on {} {}", targets.size(), targets.size() == 1 ? "host" : "hosts");
  JobStart what{.kind = "fleet-run", .title = title, .user = requestUser(req)};
  runJobForReply(
      what,
      [run, targets, names, title](Response &reply) {
        sendLog(">>> Fleet: " + title);
        RunTracker tracker(names);
        int lastBatch = 0;
        auto result = runPlaybook(targets, actionPlaybook(run), [&](const FleetEvent &e) {
          auto settled = tracker.add(e);
          // Compared after add(), which can change the batch number. lastBatch starts at 0, so the
          // first change is logged too.
          if (tracker.batches() != lastBatch) {
            lastBatch = tracker.batches();
            sendLog(fmt::format(">>> Batch {}", lastBatch));
          }
          if (settled && e.kind != FleetEvent::Skipped) {
            std::string status = e.kind == FleetEvent::Ok       ? (e.Result.value("changed", false) ? "changed" : "ok")
                                 : e.kind == FleetEvent::Failed ? "FAILED"
                                                                : "UNREACHABLE";
            std::string words = resultMessage(e.Result);
            sendLog(*settled + ": " + status + (words.empty() ? "" : ": " + words));
          }
        });
        auto outcomes = tracker.outcomes();
        Json results = Json::array();
        std::vector<std::string> failed, notRun;
        for (const auto &o : outcomes) {
          results.push_back(toJson(o));
          if (o.Status == "failed" || o.Status == "unreachable") failed.push_back(o.Host);
          if (o.Status == "not run") notRun.push_back(o.Host);
        }
        Json more{{"results", results}, {"batches", tracker.batches()}};
        auto join = [](const std::vector<std::string> &v) {
          std::string s;
          for (const auto &x : v) s += (s.empty() ? "" : ", ") + x;
          return s;
        };
        std::string message;
        // Success needs all three: Ansible ran, no host failed and none was left out. A host that
        // was not run therefore turns the whole reply into an error.
        bool ok = !result.failure && failed.empty() && notRun.empty();
        if (result.failure) {
          message = "Ansible could not run: " + *result.failure;
        } else if (!failed.empty()) {
          // The list of failed hosts was filled by this same test and is not empty here, so the
          // search finds an entry. Only that first host's message is quoted: web1 and web2 failing
          // gives "Failed on web1, web2: " and then web1's text.
          const auto &first = *std::find_if(outcomes.begin(), outcomes.end(), [](const HostOutcome &o) {
            return o.Status == "failed" || o.Status == "unreachable";
          });
          message = "Failed on " + join(failed) + ": " + first.Message;
          if (!notRun.empty()) message += "\nNot run (stopped after the failed batch): " + join(notRun);
        } else if (!notRun.empty()) {
          message = "Not run: " + join(notRun) + (result.errors.empty() ? "" : "\n" + lastLines(result.errors));
        } else {
          message = fmt::format("Done on {} {}", outcomes.size(), outcomes.size() == 1 ? "host" : "hosts");
        }
        sendLog(">>> Fleet: " + message);
        replyResult(reply, 200, ok ? "success" : "error", message, more);
      },
      res);
}

using FleetHandler = void (*)(const Request &, Response &, const Json &);
// One table serves both dispatch and the read-only list. The lambdas adapt handlers that do not
// need the HTTP request; startCheck and runAction take it for requestUser. An action that changes
// anything must not be marked readOnly, as the audit skips those.
constexpr Action<FleetHandler> kFleetActions[] = {
    {.name = "list", .handler = [](const Request &, Response &res, const Json &) { replyList(res); }, .readOnly = true},
    {.name = "add", .handler = [](const Request &, Response &res, const Json &r) { addHost(res, r); }},
    {.name = "remove", .handler = [](const Request &, Response &res, const Json &r) { removeHost(res, r); }},
    {.name = "forget-key", .handler = [](const Request &, Response &res, const Json &r) { forgetKey(res, r); }},
    {.name = "check", .handler = startCheck},
    {.name = "run", .handler = runAction},
};

}  // namespace

ReadOnlyActions fleetReadOnlyActions() { return readOnlyActions(kFleetActions); }

// The request ends at the first problem: body, then action member, then table lookup. A false from
// dispatchAction means that no entry has the name.
void handleFleetApi(const Request &req, Response &res, const Body &body) {
  auto request = openJsonPost(req, res, body, ApiStyle::Json);
  if (!request) return;
  auto action = memberString(*request, "action");
  if (!action || !*action) return replyResult(res, 400, "error", "Invalid request");
  if (!dispatchAction(kFleetActions, **action, req, res, *request)) replyResult(res, 400, "error", "Unknown action");
}

}  // namespace vt
