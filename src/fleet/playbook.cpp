/*
 * Builds the Ansible playbooks for checks, actions and profiles, and reads back the events a run
 * prints. A playbook is put together as a Json tree by play() and the task lists, then playbook()
 * hands it to yamlText, which writes the YAML through block, scalar and literal. Text that Ansible
 * must not template is wrapped by unsafeText and carried through the tree until scalar writes its
 * tag. On the way back, parseFleetEvent turns one output line into an event, and RunTracker::add
 * folds the events, in the order they arrive, into one outcome per host. The remaining functions
 * pick certificate paths out of nginx text and changed settings out of php.ini text.
 */
#include "fleet/playbook.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/base/text.h"
#include "fleet/inventory.h"
#include "nginx/acme.h"

namespace vt {
namespace {

// A JSON string is also a valid double-quoted YAML scalar. The `true` escapes all non-ASCII
// characters, and the replace handler puts U+FFFD in place of invalid UTF-8, where the default
// handler would throw.
std::string quoted(const std::string &s) {
  return Json(s).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Decides whether a key can go without quotes. YAML 1.1 reads words such as yes, off or null as
// booleans or null in any common casing, hence the comparison in lower case. Keys starting with a
// digit are quoted too, since "22" would come back as a number; dots pass, so module names like
// ansible.builtin.raw stay plain.
bool plainKey(const std::string &k) {
  static const char *kSpecial[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~"};
  if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
  for (const char *s : kSpecial) {
    std::string lower(k.size(), ' ');
    std::transform(k.begin(), k.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == s) return false;
  }
  return std::all_of(k.begin(), k.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
}

// Whether text can be written as a literal block and read back the same.
bool literalSafe(const std::string &s) {
  // The search for a newline comes first and also protects front(), as an empty string has none. A
  // leading blank or newline is refused because YAML takes a block's indentation from its first
  // non-empty line.
  if (s.find('\n') == std::string::npos || s.front() == ' ' || s.front() == '\n' || s.front() == '\t') return false;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c >= 0x80) return false;
  // A line made only of blanks could be mistaken for indentation, so such text goes to the quoted
  // form instead.
  bool blankLine = false;
  forEachLine(s, [&](std::string_view line) {
    if (!line.empty() && trimBlanks(line).empty()) blankLine = true;
  });
  return !blankLine && s.find('\r') == std::string::npos;
}

// The header says what happens to the newlines at the end: "a\nb" gets "|-" (none), "a\n" gets "|"
// (one), "a\n\n" gets "|+" (keep all). The text must not be empty, since back() is read;
// literalSafe sees to that by asking for a newline.
std::string literal(const std::string &s, int indent) {
  std::string head = "|";
  if (s.back() != '\n') head += "-";
  else if (s.size() >= 2 && s[s.size() - 2] == '\n') head += "+";
  std::string out = head + "\n";
  std::string pad(indent, ' ');
  std::string_view rest = s;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Empty lines get no padding. With an indent of 2, "a\n\n" becomes "|+", then "  a", then an
    // empty line.
    if (!line.empty()) out += pad;
    out.append(line).append("\n");
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

const std::string kUnsafeMember = "\x01unsafe";  // no key of a playbook starts with a control

bool isUnsafe(const Json &v) {
  return v.is_object() && v.size() == 1 && v.contains(kUnsafeMember) && v.at(kUnsafeMember).is_string();
}

// Writes a value that fits on one line. The unsafe marker is itself an object, so it has to be
// tested before is_object. Objects and arrays come out as "{}" and "[]" whatever they hold, so
// callers must send filled ones to block, which is what nested() decides.
std::string scalar(const Json &v) {
  if (isUnsafe(v)) return "!unsafe " + quoted(v.at(kUnsafeMember).get<std::string>());
  if (v.is_null()) return "null";
  if (v.is_string()) return quoted(v.get<std::string>());
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return v.dump();
}

// A marker made by unsafeText counts as a scalar here; otherwise block would write its internal
// member name as a key.
bool nested(const Json &v) { return (v.is_object() || v.is_array()) && !v.empty() && !isUnsafe(v); }

void block(std::string &out, const Json &v, int indent) {
  std::string pad(indent, ' ');
  if (v.is_object()) {
    for (const auto &[k, item] : v.items()) {
      out += pad + (plainKey(k) ? k : quoted(k)) + ":";
      if (nested(item)) {
        out += "\n";
        block(out, item, indent + 2);
      } else if (item.is_string() && literalSafe(item.get<std::string>())) {
        out += " " + literal(item.get<std::string>(), indent + 2);
      } else {
        out += " " + scalar(item) + "\n";
      }
    }
  } else if (v.is_array()) {
    for (const auto &item : v) {
      if (nested(item)) {
        std::string inner;
        // The item is written two columns deeper, then its first indentation is cut off and "- "
        // takes that place. At indent 0, "  name: \"x\"" becomes "- name: \"x\"" and the following
        // keys already line up beneath it. This relies on nested() letting only filled items
        // through.
        block(inner, item, indent + 2);
        out += pad + "- " + inner.substr(indent + 2);
      } else if (item.is_string() && literalSafe(item.get<std::string>())) {
        out += pad + "- " + literal(item.get<std::string>(), indent + 2);
      } else {
        out += pad + "- " + scalar(item) + "\n";
      }
    }
  } else {
    out += pad + scalar(v) + "\n";
  }
}

// Fact gathering is off because it runs a Python module on the host, while the check should need
// no more than a shell there.
Json play(std::string name) { return Json{{"name", std::move(name)}, {"hosts", "all"}, {"gather_facts", false}}; }

std::string playbook(const Json &play) { return "---\n" + yamlText(Json::array({play})); }

// Inside single quotes the shell treats everything but the quote itself as plain text. A quote
// therefore closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellWord(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Together these let dpkg settle configuration file conflicts without a prompt: it takes the
// package's default action where there is one and keeps the installed file otherwise.
constexpr std::string_view kAptOptions = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";

// Both variants refresh the package lists first, and set -e stops the script when that fails. For
// the security variant awk splits at "/": in "openssl/stable-security 3.0 amd64 [upgradable from:
// 2.9]" the first field is the package and the first word of the second is the archive list.
std::string upgradeScript(bool securityOnly) {
  std::string s = "set -e\napt-get update -q\n";
  if (!securityOnly) return s + "apt-get -y " + std::string(kAptOptions) + " upgrade\n";
  // The updates page's reading: "security" in the archive list, or "-security" in the name.
  s += "pkgs=$(apt list --upgradable 2>/dev/null | awk -F/ 'index($0, \"[upgradable from: \") { split($2, a, \" \");"
       " if (a[1] ~ /security/ || $1 ~ /-security/) print $1 }')\n";
  // The echoed sentence contains "0 upgraded, 0 newly installed" on purpose: actionPlaybook's
  // changed_when looks for these words, so a host with nothing to do is reported as unchanged.
  s += "if [ -z \"$pkgs\" ]; then echo 'No security updates: 0 upgraded, 0 newly installed'; exit 0; fi\n";
  // $pkgs stays unquoted so that the shell splits it into one argument per package.
  s += "apt-get -y " + std::string(kAptOptions) + " install --only-upgrade -- $pkgs\n";
  return s;
}

// Orders the statuses by weight so that RunTracker::add keeps the weightiest one of a host. The
// empty status of a fresh outcome ranks 0, so the first real status replaces it.
int rank(std::string_view status) {
  if (status == "unreachable") return 5;
  if (status == "failed") return 4;
  if (status == "changed") return 3;
  if (status == "ok") return 2;
  if (status == "skipped") return 1;
  return 0;
}

// Joins the last `count` lines that are not blank. Blank lines are dropped before counting, so
// they don't use up places.
std::string tail(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view line) {
    if (!trimBlanks(line).empty()) lines.push_back(line);
  });
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += "\n";
    out += lines[i];
  }
  return out;
}

// Gives "" for a missing key, a value that is not a string, or an `o` that is no object.
// contains() must come before o[key], because operator[] on a const object requires the key to
// exist.
std::string member(const Json &o, const char *key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : "";
}

}  // namespace

std::string yamlText(const Json &value) {
  std::string out;
  if (nested(value)) block(out, value, 0);
  else out = scalar(value) + "\n";
  return out;
}

// Builds exactly the one-member object that isUnsafe recognises. The text is later written as a
// quoted scalar tagged !unsafe, which tells Ansible to leave any "{{ ... }}" in it alone.
Json unsafeText(std::string text) { return Json{{kUnsafeMember, std::move(text)}}; }

std::string checkPlaybook() {
  Json p = play("Check");
  // The raw module sends the script straight to the host's shell. changed_when is false because
  // the probe only reads, and the timeout, in seconds, ends a host that hangs.
  p["tasks"] = Json::array({Json{{"name", "probe"},
                                 {"ansible.builtin.raw", std::string(probeScript())},
                                 {"changed_when", false},
                                 {"timeout", 120}}});
  return playbook(p);
}

// The inverse of fleetTaskName: a new task needs its name in both functions, spelled the same.
std::optional<FleetTask> fleetTaskFromName(std::string_view name) {
  if (name == "upgrade") return FleetTask::Upgrade;
  if (name == "upgrade-security") return FleetTask::UpgradeSecurity;
  if (name == "restart-service") return FleetTask::RestartService;
  if (name == "script") return FleetTask::Script;
  if (name == "reboot") return FleetTask::Reboot;
  return std::nullopt;
}

std::string_view fleetTaskName(FleetTask task) {
  switch (task) {
    case FleetTask::Upgrade: return "upgrade";
    case FleetTask::UpgradeSecurity: return "upgrade-security";
    case FleetTask::RestartService: return "restart-service";
    case FleetTask::Script: return "script";
    case FleetTask::Reboot: return "reboot";
  }
  return "";
}

// Accepts a batch size such as "3" or "25%". Refusing a leading zero rules out 0 as well, and the
// limit of four digits keeps std::stoi within range. "100%" passes, "101%" and a lone "%" do not.
bool isValidSerial(std::string_view serial) {
  bool percent = !serial.empty() && serial.back() == '%';
  std::string_view digits = percent ? serial.substr(0, serial.size() - 1) : serial;
  if (digits.empty() || digits.size() > 4 || digits[0] == '0') return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return !percent || std::stoi(std::string(digits)) <= 100;
}

std::string actionPlaybook(const FleetRun &run) {
  Json tasks = Json::array();
  Json p;
  // Hosts are taken in batches of run.Serial, which is written as given, so it should have passed
  // isValidSerial before. A failure percentage of 0 means that one failed host in a batch keeps
  // the next batch from starting.
  auto batched = [&](Json &p) {
    p["serial"] = run.Serial;
    p["max_fail_percentage"] = 0;
  };
  switch (run.Task) {
    case FleetTask::Upgrade:
    case FleetTask::UpgradeSecurity:
      p = play(run.Task == FleetTask::Upgrade ? "Upgrade" : "Security upgrade");
      batched(p);
      // LC_ALL=C keeps apt's summary in English, which the changed_when test on its wording
      // depends on.
      tasks.push_back(Json{{"name", "upgrade"},
                           {"ansible.builtin.shell", upgradeScript(run.Task == FleetTask::UpgradeSecurity)},
                           {"environment", Json{{"DEBIAN_FRONTEND", "noninteractive"}, {"LC_ALL", "C"}}},
                           {"register", "fleet_out"},
                           {"changed_when", "'0 upgraded, 0 newly installed' not in fleet_out.stdout"}});
      break;
    case FleetTask::RestartService:
      p = play("Restart " + run.Unit);
      // An argv list runs without a shell, so the unit name arrives as one argument, and "--"
      // stops systemctl from reading it as an option.
      tasks.push_back(Json{{"name", "restart"},
                           {"ansible.builtin.command", Json{{"argv", {"systemctl", "restart", "--", run.Unit}}}}});
      break;
    case FleetTask::Script: {
      p = play("Script");
      // The script module splits cmd into a path and its arguments, so the path is quoted to
      // survive blanks.
      Json args = Json{{"cmd", shellWord(run.ScriptPath)}};
      if (!run.ScriptExecutable.empty()) args["executable"] = run.ScriptExecutable;
      Json task = Json{{"name", "script"}, {"ansible.builtin.script", args}};
      if (!run.Environment.empty()) {
        Json env = Json::object();
        // What the user typed is data: Ansible templates a task's environment on this machine.
        for (const auto &[k, v] : run.Environment) env[k] = unsafeText(v);
        task["environment"] = env;
      }
      tasks.push_back(task);
      break;
    }
    case FleetTask::Reboot:
      p = play("Reboot");
      batched(p);
      // The stat result decides whether the reboot task runs. On a host without the marker file
      // that task is skipped, and since "ok" outranks "skipped" the host still ends as "ok".
      tasks.push_back(Json{{"name", "reboot-required"},
                           {"ansible.builtin.stat", Json{{"path", "/var/run/reboot-required"}}},
                           {"register", "fleet_rr"}});
      tasks.push_back(Json{{"name", "reboot"},
                           {"ansible.builtin.reboot", Json{{"reboot_timeout", 900}}},
                           {"when", "fleet_rr.stat.exists"}});
      break;
  }
  p["tasks"] = tasks;
  return playbook(p);
}

// Reads one line of the run's output. Lines that are not a JSON object with a text "_event" give
// nullopt, so other output mixed in is passed over. An event with an unlisted name is still
// returned, with `kind` left at its default.
std::optional<FleetEvent> parseFleetEvent(std::string_view line) {
  line = trimBlanks(line);
  if (line.empty() || line.front() != '{') return std::nullopt;
  Json doc = parseJson(line);
  if (!doc.is_object() || !doc.contains("_event") || !doc["_event"].is_string()) return std::nullopt;
  FleetEvent e;
  std::string name = doc["_event"].get<std::string>();
  if (name == "v2_playbook_on_play_start") e.kind = FleetEvent::PlayStart;
  else if (name == "v2_playbook_on_task_start" || name == "v2_runner_on_start") e.kind = FleetEvent::TaskStart;
  else if (name == "v2_runner_on_ok") e.kind = FleetEvent::Ok;
  else if (name == "v2_runner_on_failed") e.kind = FleetEvent::Failed;
  else if (name == "v2_runner_on_unreachable") e.kind = FleetEvent::Unreachable;
  else if (name == "v2_runner_on_skipped") e.kind = FleetEvent::Skipped;
  else if (name == "v2_playbook_on_stats") e.kind = FleetEvent::Stats;
  if (doc.contains("task") && doc["task"].is_object()) {
    e.Task = member(doc["task"], "name");
    e.TaskId = member(doc["task"], "id");
  }
  if (e.kind == FleetEvent::Stats && doc.contains("stats")) e.Result = doc["stats"];
  // Only the first entry of "hosts" is taken, its key as the host and its value as the result.
  if (doc.contains("hosts") && doc["hosts"].is_object() && !doc["hosts"].empty()) {
    auto it = doc["hosts"].begin();
    e.Host = it.key();
    e.Result = it.value();
  }
  return e;
}

// Picks the most telling words: the end of stderr, then msg unless it is the generic "non-zero
// return code", then the end of stdout, then msg after all. A non-zero rc is added on its own
// line: stderr "E: locked" with rc 100 gives "E: locked\nexit status 100".
std::string resultMessage(const Json &result) {
  std::string msg = member(result, "msg");
  std::string err = tail(member(result, "stderr"), 5);
  std::string out = tail(member(result, "stdout"), 5);
  std::string words;
  if (!err.empty()) words = err;
  else if (!msg.empty() && msg != "non-zero return code") words = msg;
  else if (!out.empty()) words = out;
  else words = msg;
  if (result.is_object() && result.contains("rc") && result["rc"].is_number_integer() && result["rc"].get<int>() != 0)
    words += (words.empty() ? "" : "\n") + std::string("exit status ") + std::to_string(result["rc"].get<int>());
  return words;
}

Json toJson(const HostOutcome &o) {
  Json j{{"host", o.Host}, {"status", o.Status}, {"message", o.Message}};
  // Batch 0 stands for a host that was not run and is written as null.
  j["batch"] = o.Batch ? Json(o.Batch) : Json(nullptr);
  return j;
}

RunTracker::RunTracker(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}

std::optional<std::string> RunTracker::add(const FleetEvent &e) {
  if (e.kind == FleetEvent::TaskStart) {
    // The id of the first task seen marks the start of a batch, and each TaskStart that carries it
    // adds one to batch_. With the ids a, b, a, b the count goes up at each a.
    if (firstTask_.empty()) firstTask_ = e.TaskId;
    if (e.TaskId == firstTask_) ++batch_;
    return std::nullopt;
  }
  std::string status;
  switch (e.kind) {
    case FleetEvent::Ok: status = e.Result.value("changed", false) ? "changed" : "ok"; break;
    case FleetEvent::Failed: status = "failed"; break;
    case FleetEvent::Unreachable: status = "unreachable"; break;
    case FleetEvent::Skipped: status = "skipped"; break;
    default: return std::nullopt;
  }
  if (e.Host.empty()) return std::nullopt;
  auto &o = seen_[e.Host];
  o.Host = e.Host;
  // At least 1, so that a result arriving before any task start is not mistaken for "not run",
  // which outcomes() marks with 0.
  o.Batch = std::max(batch_, 1);
  // A lighter status never replaces a heavier one: "changed" followed by "ok" stays "changed".
  // Equal rank does replace, so the message is that of the latest such event. The host is returned
  // either way.
  if (rank(status) >= rank(o.Status)) {
    o.Status = status;
    o.Message = status == "skipped" && !o.Message.empty() ? o.Message : resultMessage(e.Result);
  }
  return e.Host;
}

// Follows the order of the list given to the constructor. Hosts on it without a result get the
// "not run" entry, and hosts that only appear in events are left out.
std::vector<HostOutcome> RunTracker::outcomes() const {
  std::vector<HostOutcome> out;
  for (const auto &h : hosts_) {
    auto it = seen_.find(h);
    if (it != seen_.end()) out.push_back(it->second);
    else out.push_back({h, "not run", "not run: an earlier batch failed", 0});
  }
  return out;
}

SiteTls siteTlsFiles(std::string_view text) {
  SiteTls tls;
  auto add = [](std::vector<std::string> &to, std::string_view value) {
    // Strips one pair of matching quotes; the size check keeps a lone quote from counting as both
    // ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Only absolute paths are kept. A path with "$" holds an nginx variable, so it names no single
    // file.
    if (value.empty() || value.front() != '/' || value.find('$') != std::string_view::npos) return;
    if (std::find(to.begin(), to.end(), value) == to.end()) to.emplace_back(value);
  };
  auto named = namedTlsFiles(text);
  for (const auto &c : named.certificates) add(tls.Certificates, c);
  for (const auto &k : named.keys) add(tls.Keys, k);
  return tls;
}

namespace {

// section + "\n" + key -> value, and the keys in the order they come.
std::map<std::string, std::string> iniValues(std::string_view text, std::vector<PhpSetting> *order) {
  std::map<std::string, std::string> values;
  std::string section;
  forEachLine(text, [&](std::string_view line) {
    line = trimBlanks(line);
    // Lines commented out are no settings, so uncommenting one in the later text makes it count as
    // new.
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(trimBlanks(line.substr(1, line.size() - 2)));
      return;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string key(trimBlanks(line.substr(0, eq)));
    std::string value(trimBlanks(line.substr(eq + 1)));
    if (key.empty()) return;
    std::string id = section + "\n" + key;
    // A repeated key enters `order` once, at its first place, while the map keeps the last value.
    // That is why changedIniSettings takes the value from the map and not from `order`.
    if (order && !values.count(id)) order->push_back({"", section, key, value});
    values[id] = value;
  });
  return values;
}

}  // namespace

// Reports settings that are new in `after` or have another value there, in the order of `after`.
// With memory_limit 128M before and 256M after, the entry carries 256M. Settings that were removed
// are not reported. Values are compared as text, so a change of quotes alone counts as a change.
std::vector<PhpSetting> changedIniSettings(std::string_view before, std::string_view after, const std::string &file) {
  auto old = iniValues(before, nullptr);
  std::vector<PhpSetting> order;
  auto now = iniValues(after, &order);
  std::vector<PhpSetting> changed;
  for (auto &s : order) {
    std::string id = s.Section + "\n" + s.Option;
    auto it = old.find(id);
    if (it != old.end() && it->second == now[id]) continue;
    s.File = file;
    s.Value = now[id];
    changed.push_back(std::move(s));
  }
  return changed;
}

// What the files, the crontab and php.ini hold is data: whoever runs the
// profile must not have Ansible evaluate a "{{ ... }}" found in them.
std::string profilePlaybook(const ProfileInput &in) {
  // The tasks run in the order they are added: packages first, since they bring users, groups and
  // folders, then folders, files, and the links that point to those files.
  Json p = play("Profile");
  p["become"] = true;
  Json tasks = Json::array();
  // The shell prints exactly "present" when dpkg knows the package as installed, and changed_when
  // compares with that word, so the two must stay the same. ${Status} sits in single quotes
  // because dpkg-query has to expand it, not the shell.
  for (const auto &name : in.Packages) {
    // dpkg's own answer decides, so that the second run changes nothing.
    tasks.push_back(Json{{"name", "package " + name},
                         {"ansible.builtin.shell",
                          "if dpkg-query -W -f='${Status}' -- " + shellWord(name) +
                              " 2>/dev/null | grep -q 'ok installed'; then echo present; else apt-get install -y -- " +
                              shellWord(name) + "; fi"},
                         {"environment", Json{{"DEBIAN_FRONTEND", "noninteractive"}}},
                         {"register", "fleet_pkg"},
                         {"changed_when", "fleet_pkg.stdout != 'present'"}});
  }
  // A certificate's folder (certbot's live/DOMAIN, say) may be missing on a
  // fresh host, and a copy makes no folders; nginx's own come with its package.
  // An existing folder keeps its mode.
  std::vector<std::string> folders;
  for (const auto &f : in.Files) {
    auto slash = f.Path.rfind('/');
    // A path without a slash names no folder, and a file directly under "/" needs none created.
    if (slash == std::string::npos || slash == 0) continue;
    std::string folder = f.Path.substr(0, slash);
    if (folder.starts_with("/etc/nginx/") || std::find(folders.begin(), folders.end(), folder) != folders.end())
      continue;
    // Remembered so that several files in one folder, such as a certificate and its key, give a
    // single folder task.
    folders.push_back(folder);
    tasks.push_back(
        Json{{"name", "folder " + folder}, {"ansible.builtin.file", Json{{"path", folder}, {"state", "directory"}}}});
  }
  // The notify text must equal the handler's name below. Ansible runs the handler once after the
  // tasks, and only if a task that notifies it reported a change.
  for (const auto &f : in.Files) {
    tasks.push_back(Json{{"name", "file " + f.Path},
                         {"ansible.builtin.copy", Json{{"dest", f.Path},
                                                       {"content", unsafeText(f.Content)},
                                                       {"owner", "root"},
                                                       {"group", "root"},
                                                       {"mode", f.Mode}}},
                         {"notify", "reload nginx"}});
  }
  // With force, an existing file at the link's path is replaced, and the link is made even if its
  // target does not exist yet.
  for (const auto &l : in.Links) {
    tasks.push_back(
        Json{{"name", "link " + l.Path},
             {"ansible.builtin.file", Json{{"src", l.Target}, {"dest", l.Path}, {"state", "link"}, {"force", true}}},
             {"notify", "reload nginx"}});
  }
  // An unset crontab leaves the host's own untouched, while a set but empty one overwrites it with
  // nothing. The mode is a string, so it is written in quotes and YAML does not read it as a
  // number.
  if (in.Crontab) {
    tasks.push_back(Json{{"name", "root's crontab"},
                         {"ansible.builtin.copy", Json{{"dest", "/var/spool/cron/crontabs/root"},
                                                       {"content", unsafeText(*in.Crontab)},
                                                       {"owner", "root"},
                                                       {"group", "crontab"},
                                                       {"mode", "0600"}}}});
  }
  // The command goes through the shell so that quoted parts of a rule, such as its comment, stay
  // one argument. ufw answers "Skipping" for a rule it already has, which counts as no change.
  for (const auto &rule : in.UfwRules) {
    // As `ufw show added` writes a rule, with or without the program's name in front.
    std::string command = rule.starts_with("ufw ") ? rule : "ufw " + rule;
    tasks.push_back(Json{{"name", command},
                         {"ansible.builtin.shell", command},
                         {"register", "fleet_ufw"},
                         {"changed_when", "'Skipping' not in fleet_ufw.stdout"}});
  }
  // Settings that stood before any section header have an empty section, which is passed to the
  // module as null.
  for (const auto &s : in.Php) {
    tasks.push_back(
        Json{{"name", "php " + s.Option},
             {"community.general.ini_file", Json{{"path", s.File},
                                                 {"section", s.Section.empty() ? Json(nullptr) : Json(s.Section)},
                                                 {"option", s.Option},
                                                 {"value", unsafeText(s.Value)}}}});
  }
  // An empty profile still gives a play with one task, which does nothing.
  if (tasks.empty()) tasks.push_back(Json{{"name", "nothing to do"}, {"ansible.builtin.meta", "noop"}});
  p["tasks"] = tasks;
  // The handler is written only when a file or link task can notify it. A stopped nginx is left
  // stopped, and nginx -t runs first so that a configuration it rejects is not loaded.
  if (!in.Files.empty() || !in.Links.empty()) {
    p["handlers"] =
        Json::array({Json{{"name", "reload nginx"},
                          {"ansible.builtin.shell",
                           "if systemctl is-active --quiet nginx; then nginx -t && systemctl reload nginx; fi"}}});
  }
  return playbook(p);
}

}  // namespace vt
