// The playbooks the fleet runs and what Ansible reports of them: the check,
// the actions on hosts (in batches where they may take a host down), the
// profile of this machine, and the lines of the jsonl callback turned into
// per-host results. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace vt {

// A JSON value written as block YAML: mappings and sequences one entry a
// line, text with line feeds as literal blocks, other text double-quoted
// (JSON escapes are YAML escapes), so nothing in a value can change the
// document's structure.
std::string yamlText(const Json &value);
// A text that Ansible must take as data, never as a template: yamlText writes
// it with the !unsafe tag ("{{ ... }}" and "{% ... %}" reach the task as typed).
Json unsafeText(std::string text);

// The check: the probe through the raw module on every host of the run.
std::string checkPlaybook();

enum class FleetTask { Upgrade, UpgradeSecurity, RestartService, Script, Reboot };
std::optional<FleetTask> fleetTaskFromName(std::string_view name);
std::string_view fleetTaskName(FleetTask task);

struct FleetRun {
  FleetTask Task = FleetTask::Upgrade;
  std::string Serial = "25%";    // batch size of upgrades and reboots: a count or a percentage
  std::string Unit;              // restart-service: the unit
  std::string ScriptPath;        // script: the file on this machine
  std::string ScriptExecutable;  // script: the interpreter ("bash", "python3"), empty to run the file itself
  std::vector<std::pair<std::string, std::string>> Environment;  // script: its parameters
};

// "25%", "1" ... "100%": a batch size Ansible reads as `serial`.
bool isValidSerial(std::string_view serial);

// The play of an action. Upgrades and reboots go in batches (`serial`) and
// the play stops after a batch in which a host failed (max_fail_percentage 0).
std::string actionPlaybook(const FleetRun &run);

// One line of the jsonl callback.
struct FleetEvent {
  enum Kind { PlayStart, TaskStart, Ok, Failed, Unreachable, Skipped, Stats, Other };
  Kind kind = Other;
  std::string Task;    // the task's name
  std::string TaskId;  // the task's id: the same in every batch
  std::string Host;    // for a host's result
  Json Result;         // the host's result, or the stats by host
};
std::optional<FleetEvent> parseFleetEvent(std::string_view line);

// A host's result in the tool's own words: msg, else standard error, else
// standard output (their last lines), plus the exit status when there is one.
std::string resultMessage(const Json &result);

// The per-host outcome of an action.
struct HostOutcome {
  std::string Host;
  std::string Status;   // "ok", "changed", "failed", "unreachable", "skipped", "not run"
  std::string Message;  // the tool's words for a failure, the last lines of output otherwise
  int Batch = 0;        // 1 for the first batch; 0 when not run
};
Json toJson(const HostOutcome &outcome);

// Follows the events of one run: batches counted by the first task starting
// again, each host's worst result kept.
class RunTracker {
 public:
  explicit RunTracker(std::vector<std::string> hosts);
  // Returns the host whose result this event settled, if any.
  std::optional<std::string> add(const FleetEvent &event);
  std::vector<HostOutcome> outcomes() const;  // in the order the hosts were given; unseen ones "not run"
  int batches() const { return batch_; }

 private:
  std::vector<std::string> hosts_;
  std::map<std::string, HostOutcome> seen_;
  std::string firstTask_;
  int batch_ = 0;
};

// What this machine holds that the panel manages, for the profile playbook.
struct ProfileFile {
  std::string Path;
  std::string Content;
  std::string Mode = "0644";
};
struct ProfileLink {
  std::string Path, Target;
};
struct PhpSetting {
  std::string File, Section, Option, Value;
};
struct ProfileInput {
  std::vector<std::string> Packages;   // catalogue packages installed here
  std::vector<ProfileFile> Files;      // nginx sites (and, when asked, their keys)
  std::vector<ProfileLink> Links;      // sites-enabled links
  std::optional<std::string> Crontab;  // root's crontab, when it has one
  std::vector<std::string> UfwRules;   // `ufw show added` lines ("ufw allow 22/tcp")
  std::vector<PhpSetting> Php;         // php.ini settings the editor changed
  bool ReloadNginx = false;
};

// The certificate and key files a site's server blocks name
// (ssl_certificate, ssl_certificate_key), each once, in order: absolute
// paths without variables, their quotes taken off.
struct SiteTls {
  std::vector<std::string> Certificates, Keys;
};
SiteTls siteTlsFiles(std::string_view siteText);

// The settings of an ini file (php.ini) whose value differs between `before`
// and `after`, or that only `after` has, in the order of `after`: what an
// editor changed. Comments (";"), blank lines and settings left out of `after` do not count.
std::vector<PhpSetting> changedIniSettings(std::string_view before, std::string_view after, const std::string &file);

// An idempotent playbook that makes a host match: applied twice, the second
// run changes nothing.
std::string profilePlaybook(const ProfileInput &input);

}  // namespace vt
