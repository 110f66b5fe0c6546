/*
 * Turns the fleet's data from one form into another: JSON into hosts, hosts into an Ansible
 * inventory, probe output into checks, known_hosts text into fingerprints. It keeps no state and
 * opens no files, so reading, writing and locking are left to the callers. Hosts from a request
 * and from the stored file both pass hostFromJson, so one set of rules covers both. probeScript
 * and parseProbe form a pair that must change together, and knownHostsName gives the name under
 * which a host's keys are looked up and removed.
 */
#include "fleet/inventory.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <openssl/evp.h>

#include "core/base/text.h"
#include "fleet/playbook.h"

namespace vt {
namespace {

// The cast matters: std::isalnum is undefined for negative values other than EOF, and a plain char
// can be negative.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Accepts a value only when all of it is a finite number: "0.42" passes, while "12kB", "nan" and
// blank text give nothing. The copy is there because strtod needs a terminating zero, which a view
// does not promise.
std::optional<double> number(std::string_view text) {
  std::string s(trimBlanks(text));
  if (s.empty()) return std::nullopt;
  char *end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Standard base64 of bytes; decoding only.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // Six bits enter per character and a byte leaves once eight are waiting. For "TWE=": T (19) and
  // W (22) make 12 bits, of which the upper eight are 77, "M"; the 4 left over and E (4) give 97,
  // "a"; "=" ends the loop.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Three bytes become four characters; one or two bytes left over become two or three, without "=".
// A 32-byte digest gives ten full groups and two spare bytes, so 40 + 3 = 43 characters.
std::string base64NoPad(const unsigned char *data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// The same form as ssh-keygen prints, so the two can be compared by eye.
std::string fingerprint(std::string_view blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &n, EVP_sha256(), nullptr);
  return "SHA256:" + base64NoPad(digest, n);
}

// The last `count` non-empty lines of a message, joined by line feeds.
std::string lastLines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view line) {
    line = trimBlanks(line);
    if (!line.empty()) lines.push_back(line);
  });
  std::string out;
  // The comparison comes before the subtraction because the sizes are unsigned and would wrap.
  // Five lines with a count of 3 start at index 2; two lines start at 0.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

// A leading letter or digit keeps out names such as "-web" that could read as an option. Blanks,
// commas, colons and slashes are excluded as well.
bool isValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 63 || !isAlnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool isValidGroupName(std::string_view group) { return isValidHostName(group); }

// A host may be called "localhost" but a group may not, hence the separate test for host names.
// hostFromJson does not apply this rule; addHost calls it for new hosts.
std::optional<std::string> reservedNameProblem(const FleetHost &host) {
  static constexpr std::string_view kReserved[] = {"all", "ungrouped", "localhost"};
  auto reserved = [](std::string_view name) { return std::ranges::find(kReserved, name) != std::end(kReserved); };
  if (host.Name == "all" || host.Name == "ungrouped")
    return "Invalid name: " + host.Name + " is Ansible's own group of hosts";
  for (const auto &g : host.Groups)
    if (reserved(g)) return "Invalid groups: " + g + " is Ansible's own name";
  return std::nullopt;
}

bool isValidAddress(std::string_view address) {
  if (address == kLocalAddress) return true;
  if (address.empty() || address.size() > 253) return false;
  std::string s(address);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return true;
  // A DNS name: labels of letters, digits and "-", not starting or ending with "-".
  std::size_t start = 0;
  // The "<=" lets a trailing dot through to one more round: for "example.com." start then equals
  // the size, the label is empty and the address is refused. An inner empty label, as in "a..b",
  // fails the same way.
  while (start <= s.size()) {
    auto dot = s.find('.', start);
    std::string_view label = std::string_view(s).substr(start, dot == std::string::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

// Lower case only, and the first character must be a letter or "_", so neither a digit nor a dash
// can lead.
bool isValidUserName(std::string_view user) {
  if (user.empty() || user.size() > 32) return false;
  char first = user[0];
  if (!(std::islower(static_cast<unsigned char>(first)) || first == '_')) return false;
  return std::all_of(user.begin(), user.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
           c == '-' || c == '.';
  });
}

Json toJson(const FleetHost &host) {
  return Json{{"name", host.Name},
              {"address", host.Address},
              {"port", host.Port},
              {"user", host.User},
              {"groups", host.Groups}};
}

// Stops at the first bad member and names it in the error. Name and address are required; a
// missing or null port, user or groups leaves the default of FleetHost in place.
std::expected<FleetHost, std::string> hostFromJson(const Json &object) {
  if (!object.is_object()) return std::unexpected("Invalid request");
  FleetHost host;
  auto name = memberString(object, "name");
  if (!name || !*name || !isValidHostName(**name)) return std::unexpected("Invalid name");
  host.Name = **name;
  auto address = memberString(object, "address");
  if (!address || !*address || !isValidAddress(**address)) return std::unexpected("Invalid address");
  host.Address = **address;
  if (const Json *port = findMember(object, "port"); port && !port->is_null()) {
    // The integer test comes first, so 22.5 is refused rather than cut to 22, and the range is
    // tested as long long before the value is narrowed to int.
    if (!port->is_number_integer() || port->get<long long>() < 1 || port->get<long long>() > 65535)
      return std::unexpected("Invalid port");
    host.Port = port->get<int>();
  }
  auto user = memberString(object, "user");
  if (!user) return std::unexpected("Invalid user");
  if (*user && !(*user)->empty()) {
    if (!isValidUserName(**user)) return std::unexpected("Invalid user");
    host.User = **user;
  }
  if (const Json *groups = findMember(object, "groups"); groups && !groups->is_null()) {
    if (!groups->is_array()) return std::unexpected("Invalid groups");
    for (const auto &g : *groups) {
      if (!g.is_string() || !isValidGroupName(g.get<std::string>())) return std::unexpected("Invalid groups");
      auto label = g.get<std::string>();
      // A repeated group is dropped and the first order kept, so inventoryYaml does not list a
      // host twice in one group.
      if (std::find(host.Groups.begin(), host.Groups.end(), label) == host.Groups.end()) host.Groups.push_back(label);
    }
  }
  return host;
}

// Text that is not the expected object gives an empty list, and an entry that hostFromJson refuses
// is skipped. Of two entries with one name, the first wins.
std::vector<FleetHost> parseHostsFile(std::string_view text) {
  std::vector<FleetHost> hosts;
  Json doc = parseJson(text);
  if (!doc.is_object() || !doc.contains("hosts") || !doc["hosts"].is_array()) return hosts;
  for (const auto &entry : doc["hosts"]) {
    auto host = hostFromJson(entry);
    if (host && std::none_of(hosts.begin(), hosts.end(), [&](const FleetHost &h) { return h.Name == host->Name; }))
      hosts.push_back(std::move(*host));
  }
  return hosts;
}

std::string hostsFileText(const std::vector<FleetHost> &hosts) {
  Json list = Json::array();
  for (const auto &h : hosts) list.push_back(toJson(h));
  return Json{{"hosts", list}}.dump(2) + "\n";
}

// An empty group selects all hosts. The pointers refer to the caller's vector and hold only while
// that vector lives unchanged.
std::vector<const FleetHost *> hostsInGroup(const std::vector<FleetHost> &hosts, std::string_view group) {
  std::vector<const FleetHost *> out;
  for (const auto &h : hosts)
    if (group.empty() || std::find(h.Groups.begin(), h.Groups.end(), group) != h.Groups.end()) out.push_back(&h);
  return out;
}

std::string inventoryYaml(const std::vector<FleetHost> &hosts) {
  Json all = Json::object();
  Json hostVars = Json::object();
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto &h : hosts) {
    Json vars = Json::object();
    // A local connection does not go through SSH, so it gets no address, port or user.
    if (h.Address == kLocalAddress) {
      vars["ansible_connection"] = "local";
    } else {
      vars["ansible_host"] = h.Address;
      vars["ansible_port"] = h.Port;
      vars["ansible_user"] = h.User;
    }
    // Any user but root needs sudo to gain root's rights, on a local connection too.
    if (h.User != "root") {
      vars["ansible_become"] = true;
      vars["ansible_become_method"] = "sudo";
    }
    hostVars[h.Name] = std::move(vars);
    for (const auto &g : h.Groups) groups[g].push_back(h.Name);
  }
  all["hosts"] = std::move(hostVars);
  if (!groups.empty()) {
    Json children = Json::object();
    for (const auto &[g, names] : groups) {
      Json members = Json::object();
      for (const auto &n : names) members[n] = nullptr;
      children[g] = Json{{"hosts", std::move(members)}};
    }
    all["children"] = std::move(children);
  }
  return yamlText(Json{{"all", std::move(all)}});
}

// A value that was not measured becomes null, which keeps it apart from a measured 0.
Json toJson(const HostCheck &c) {
  auto opt = [](const auto &v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"reachable", c.Reachable},
              {"error", c.Error},
              {"host_key_changed", c.HostKeyChanged},
              {"os", c.Os},
              {"kernel", c.Kernel},
              {"uptime_seconds", opt(c.UptimeSeconds)},
              {"load1", opt(c.Load1)},
              {"mem_used_ratio", opt(c.MemUsedRatio)},
              {"disk_used_ratio", opt(c.DiskUsedRatio)},
              {"updates", opt(c.Updates)},
              {"security_updates", opt(c.SecurityUpdates)},
              {"reboot_required", opt(c.RebootRequired)},
              {"checked", c.Checked}};
}

HostCheck checkFromJson(const Json &o) {
  HostCheck c;
  if (!o.is_object()) return c;
  // These three helpers read a missing member or one of the wrong type as absent, so one odd value
  // does not cost the rest of a stored check.
  auto str = [&](const char *k) { return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : ""; };
  auto num = [&](const char *k) -> std::optional<double> {
    return o.contains(k) && o[k].is_number() ? std::optional(o[k].get<double>()) : std::nullopt;
  };
  auto count = [&](const char *k) -> std::optional<long long> {
    return o.contains(k) && o[k].is_number_integer() ? std::optional(o[k].get<long long>()) : std::nullopt;
  };
  c.Reachable = o.value("reachable", false);
  c.HostKeyChanged = o.value("host_key_changed", false);
  c.Error = str("error");
  c.Os = str("os");
  c.Kernel = str("kernel");
  c.UptimeSeconds = num("uptime_seconds");
  c.Load1 = num("load1");
  c.MemUsedRatio = num("mem_used_ratio");
  c.DiskUsedRatio = num("disk_used_ratio");
  c.Updates = count("updates");
  c.SecurityUpdates = count("security_updates");
  if (o.contains("reboot_required") && o["reboot_required"].is_boolean())
    c.RebootRequired = o["reboot_required"].get<bool>();
  c.Checked = str("checked");
  return c;
}

std::string_view probeScript() {
  // LC_ALL=C keeps the output independent of the host's language. The os-release file is read in a
  // subshell so that its variables do not leak into the script. The apt list comes last, behind a
  // marker, as its length varies, and "exit 0" keeps a failing last command from failing the
  // probe.
  return R"SH(LC_ALL=C; export LC_ALL
os=$( (. /etc/os-release && echo "$PRETTY_NAME") 2>/dev/null)
echo "os=$os"
echo "kernel=$(uname -r)"
echo "uptime=$(cut -d' ' -f1 /proc/uptime)"
echo "load=$(cut -d' ' -f1 /proc/loadavg)"
awk '/^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 } END { print "mem=" t " " a }' /proc/meminfo
df -Pk / | awk 'NR == 2 { print "disk=" $3 " " $4 }'
if [ -e /var/run/reboot-required ]; then echo reboot=1; else echo reboot=0; fi
echo "--- apt"
apt list --upgradable 2>/dev/null
exit 0
)SH";
}

HostCheck parseProbe(std::string_view output, const UpdateCounter &countUpdates) {
  HostCheck c;
  c.Reachable = true;
  auto marker = output.find("--- apt\n");
  if (marker == std::string_view::npos) marker = output.find("--- apt\r\n");
  // Without a marker the whole text is taken as key=value lines, and the update counts stay unset
  // rather than zero.
  std::string_view head = output.substr(0, marker);
  forEachLine(head, [&](std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = trimBlanks(line.substr(0, eq)), value = trimBlanks(line.substr(eq + 1));
    if (key == "os") c.Os = std::string(value);
    else if (key == "kernel") c.Kernel = std::string(value);
    else if (key == "uptime") c.UptimeSeconds = number(value);
    else if (key == "load") c.Load1 = number(value);
    else if (key == "reboot") c.RebootRequired = value == "1";
    else if (key == "mem" || key == "disk") {
      auto fields = splitFields(value);
      // A missing figure leaves just one field, for instance when /proc/meminfo has no
      // MemAvailable line; the ratio then stays unset.
      if (fields.size() != 2) return;
      auto a = number(fields[0]), b = number(fields[1]);
      if (!a || !b) return;
      // Total comes first, then available: "8000 6000" gives 1 - 0.75 = 0.25. The clamp keeps odd
      // figures within 0 to 1.
      if (key == "mem" && *a > 0) c.MemUsedRatio = std::clamp(1.0 - *b / *a, 0.0, 1.0);
      // Used over used plus available, as df works out its own percentage: "30 70" gives 0.3.
      // Blocks reserved for root are in neither figure.
      if (key == "disk" && *a + *b > 0) c.DiskUsedRatio = *a / (*a + *b);
    }
  });
  if (marker != std::string_view::npos) {
    // Searching for the line feed from the marker on skips the marker line with either line
    // ending.
    auto counted = countUpdates(output.substr(output.find('\n', marker) + 1));
    c.Updates = counted.Total;
    c.SecurityUpdates = counted.Security;
  }
  return c;
}

HostCheck unreachableCheck(std::string_view message) {
  HostCheck c;
  c.Reachable = false;
  // Both phrases are ssh's own. They are tested before the general case so that a key problem sets
  // the flag and gets advice instead of raw output.
  if (message.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos ||
      message.find("Host key verification failed") != std::string_view::npos) {
    c.HostKeyChanged = true;
    c.Error =
        "The host key has changed since it was recorded: connection refused. If the host was reinstalled, "
        "forget its recorded key and check it again; otherwise someone may be intercepting the connection.";
    return c;
  }
  c.Error = lastLines(message, 3);
  if (c.Error.empty()) c.Error = "unreachable";
  return c;
}

// Lower ranks are listed first and the first match decides: a host with 12 ordinary updates and a
// pending reboot gets 2, not 3. A host never checked comes last.
int attentionRank(const std::optional<HostCheck> &check) {
  if (!check) return 5;
  if (!check->Reachable) return 0;
  if (check->SecurityUpdates.value_or(0) > 0) return 1;
  if (check->RebootRequired.value_or(false)) return 2;
  if (check->Updates.value_or(0) > 0) return 3;
  return 4;
}

std::map<std::string, std::vector<HostKey>> parseKnownHosts(std::string_view text) {
  std::map<std::string, std::vector<HostKey>> keys;
  forEachLine(text, [&](std::string_view line) {
    line = trimBlanks(line);
    // Skips comments, "@" marker lines and hashed names starting with "|", which cannot be matched
    // to an address as plain text.
    if (line.empty() || line[0] == '#' || line[0] == '@' || line[0] == '|') return;
    auto fields = splitFields(line);
    if (fields.size() < 3) return;
    auto blob = base64Decode(fields[2]);
    if (!blob || blob->empty()) return;
    HostKey key{std::string(fields[1]), fingerprint(*blob)};
    std::string_view names = fields[0];
    while (!names.empty()) {
      auto comma = names.find(',');
      std::string name(names.substr(0, comma));
      if (!name.empty()) keys[name].push_back(key);
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
  });
  return keys;
}

std::string knownHostsName(std::string_view address, int port) {
  if (port == 22) return std::string(address);
  return "[" + std::string(address) + "]:" + std::to_string(port);
}

// Drops a whole line if any of its names matches, along with the other names on it. Comments and
// the remaining lines are kept in order.
std::string withoutKnownHost(std::string_view text, std::string_view name) {
  std::string out;
  forEachLine(text, [&](std::string_view line) {
    auto fields = splitFields(line);
    bool match = false;
    if (!fields.empty() && fields[0][0] != '#') {
      std::string_view names = fields[0];
      while (!names.empty()) {
        auto comma = names.find(',');
        if (names.substr(0, comma) == name) match = true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
      }
    }
    if (!match) out.append(line).append("\n");
  });
  return out;
}

}  // namespace vt
