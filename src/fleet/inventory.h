// The fleet's records: the hosts the panel reaches over SSH, what a check
// found on each, the inventory Ansible reads, the host keys recorded on first
// contact. Pure: text and records in, text and records out.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace vt {

// The address that names the panel's own machine: reached without SSH.
inline constexpr std::string_view kLocalAddress = "local";

struct FleetHost {
  std::string Name;                 // "name": the inventory name
  std::string Address;              // "address": an IP address, a DNS name, or "local"
  int Port = 22;                    // "port"
  std::string User = "root";        // "user": another account works through sudo (become)
  std::vector<std::string> Groups;  // "groups": free labels
};

Json toJson(const FleetHost &host);

// A host as an add request or the hosts file gives it: each field checked
// for its form first; the error names the field ("Invalid address").
std::expected<FleetHost, std::string> hostFromJson(const Json &object);

bool isValidHostName(std::string_view name);    // letters, digits, ".", "_", "-"; at most 63; a letter or digit first
bool isValidAddress(std::string_view address);  // "local", an IPv4 or IPv6 address, or a DNS name
bool isValidUserName(std::string_view user);    // a POSIX account name
bool isValidGroupName(std::string_view group);  // as a host name
// Why a new host's name or groups cannot be used: Ansible's own names ("all"
// and "ungrouped" are groups of every inventory, "localhost" its implicit
// host) would make the inventory mean something else. nullopt when fine.
std::optional<std::string> reservedNameProblem(const FleetHost &host);

// hosts.json: {"hosts":[...]}; entries that no longer pass the checks are skipped.
std::vector<FleetHost> parseHostsFile(std::string_view text);
std::string hostsFileText(const std::vector<FleetHost> &hosts);

// The hosts of a group, or every host for an empty group name.
std::vector<const FleetHost *> hostsInGroup(const std::vector<FleetHost> &hosts, std::string_view group);

// Ansible's inventory (YAML): every host under all.hosts with its address,
// port and user (a user other than root becomes root with sudo; "local" runs
// without SSH), and each group label as a child group of all.
std::string inventoryYaml(const std::vector<FleetHost> &hosts);

// What the last check of a host found.
struct HostCheck {
  bool Reachable = false;                    // "reachable"
  std::string Error;                         // "error": why not, in the tool's words
  bool HostKeyChanged = false;               // "host_key_changed": the reason is a key other than the recorded one
  std::string Os;                            // "os": PRETTY_NAME of os-release
  std::string Kernel;                        // "kernel"
  std::optional<double> UptimeSeconds;       // "uptime_seconds"
  std::optional<double> Load1;               // "load1"
  std::optional<double> MemUsedRatio;        // "mem_used_ratio": 1 - MemAvailable / MemTotal
  std::optional<double> DiskUsedRatio;       // "disk_used_ratio": used / (used + available) of "/", as df counts
  std::optional<long long> Updates;          // "updates"
  std::optional<long long> SecurityUpdates;  // "security_updates"
  std::optional<bool> RebootRequired;        // "reboot_required"
  std::string Checked;                       // "checked": RFC 3339
};

Json toJson(const HostCheck &check);
HostCheck checkFromJson(const Json &object);

// The shell text a check runs on each host (through Ansible's raw module, so
// a host needs nothing but a shell): key=value lines, then "--- apt" and
// the `apt list --upgradable` listing.
std::string_view probeScript();

// The upgradable packages of an `apt list --upgradable` listing, and how many
// of them are security updates.
struct UpdateCount {
  long long Total = 0;
  long long Security = 0;
};
using UpdateCounter = std::function<UpdateCount(std::string_view listing)>;

// The probe's output turned into a check of a reachable host.
HostCheck parseProbe(std::string_view output, const UpdateCounter &countUpdates);

// Why Ansible could not reach a host, from its message: a changed host key
// is named as such; other messages are kept, trimmed to their last lines.
HostCheck unreachableCheck(std::string_view message);

// How much a host needs attention: unreachable first, then security
// updates, a reboot, other updates, then hosts never checked; lower first.
int attentionRank(const std::optional<HostCheck> &check);

// known_hosts, written by ssh with HashKnownHosts=no: the SHA256 fingerprint
// ("SHA256:" and unpadded base64, as ssh-keygen -l prints it) of each key,
// by the host field ("10.0.0.5", "[10.0.0.5]:2222").
struct HostKey {
  std::string Type;         // "type": "ssh-ed25519" ...
  std::string Fingerprint;  // "fingerprint"
};
std::map<std::string, std::vector<HostKey>> parseKnownHosts(std::string_view text);
// The host field ssh writes for an address and port.
std::string knownHostsName(std::string_view address, int port);
// known_hosts without the lines of `name`.
std::string withoutKnownHost(std::string_view text, std::string_view name);

}  // namespace vt
