// ufw's own words turned into records: the numbered status and the list of
// added rules. firewall.cpp runs ufw; everything here is pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct UfwRule {
  long long ID = 0;     // "id": the number in brackets, the one deleting uses
  std::string To;       // "to": as ufw writes it ("22/tcp", "22/tcp (v6)", "8080 on lo")
  std::string Action;   // "action": the verb and direction ("ALLOW IN", "DENY OUT", "ALLOW FWD")
  std::string From;     // "from": the source as ufw writes it ("10.0.0.0/8", "Anywhere (v6)")
  std::string Log;      // "log": "log" or "log-all" for a rule that logs, else empty
  std::string Comment;  // "comment": the rule's comment, empty when it has none
};

struct UfwStatus {
  bool Enabled = false;        // "enabled"
  std::vector<UfwRule> Rules;  // "rules" (null when there are none)
};

struct FirewallRequest {
  std::string Action;  // "action"
  std::string Port;    // "port"
  long long ID = 0;    // "id"
};

// Output of `ufw status numbered`. Enabled comes from the "Status:" line
// ("active"; output without one, as when ufw could not run, reads as
// enabled); rules from the lines that start with "[". ufw writes a rule as
// "[ N] TO ACTION FROM", TO and FROM possibly of several words, ACTION a verb
// (ALLOW, DENY, REJECT, LIMIT) and a direction (IN, OUT, FWD), then
// " (log)", " (log-all)" or " (out)" and " # comment". A line without an
// action of that form is not a rule. An inactive firewall lists no rules.
UfwStatus parseUfwStatus(std::string_view output);

// Output of `ufw show added`: each added rule as the ufw command line that
// makes it ("ufw allow 6432/tcp"), without the leading "ufw ".
std::vector<std::string> parseUfwAdded(std::string_view output);

// Whether one of those added rules lets TCP connections to `port` in from
// anywhere: "allow PORT", "allow PORT/tcp", "allow in PORT..." or a limit
// rule of the same form.
bool allowsPort(const std::vector<std::string> &added, std::string_view port);

// Whether a listed rule lets TCP connections to `port` in: an ALLOW IN or
// LIMIT IN rule whose destination is that port, a list or range holding it,
// with or without "/tcp", for IPv4 or IPv6 ("6432/tcp (v6)"), whatever the
// source. (An application profile such as "OpenSSH" is not read.)
bool ruleLetsPortIn(const UfwRule &rule, std::string_view port);

// Whether `port` is a port text that ufw's short form takes: a number
// 1-65535, a list of numbers and ranges ("80,443", "6000:7000") with
// "/tcp" or "/udp", or a name that `services` (the text of /etc/services)
// knows, optionally with "/tcp" or "/udp" for a protocol it lists it under.
bool isValidUfwPort(std::string_view port, std::string_view services);

// The SSH ports sshd listens on: from the output of `sshd -T` ("port N"
// lines), in the order written, each once.
std::vector<std::string> sshPortsFromSshdT(std::string_view output);

// The same from the text of sshd_config: its "Port" keywords (in any letter
// case, "Port 22" or "Port=22"), comments skipped; 22 when it has none.
std::vector<std::string> sshPortsFromConfig(std::string_view config);

// A request body: one JSON object, keys in any letter case, unknown keys
// ignored; the error is the decoder's reason.
std::expected<FirewallRequest, std::string> parseFirewallRequest(std::string_view body);

}  // namespace vt
