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
  std::string To;       // "to": first word after the number
  std::string Action;   // "action": second word
  std::string From;     // "from": fifth word, else "Anywhere"
};

struct UfwStatus {
  bool Enabled = false;         // "enabled"
  std::vector<UfwRule> Rules;   // "rules" (null when there are none)
};

struct FirewallRequest {
  std::string Action;  // "action"
  std::string Port;    // "port"
  long long ID = 0;    // "id"
};

// Output of `ufw status numbered`. Enabled comes from the "Status:" line
// ("active"; output without one, as when ufw could not run, reads as
// enabled); rules from the lines that start with "[", words counted after
// the number, a trailing "# comment" left out. An inactive firewall lists no rules.
UfwStatus parseUfwStatus(std::string_view output);

// Output of `ufw show added`: each added rule as the ufw command line that
// makes it ("ufw allow 6432/tcp"), without the leading "ufw ".
std::vector<std::string> parseUfwAdded(std::string_view output);

// Whether one of those added rules lets TCP connections to `port` in from
// anywhere: "allow PORT", "allow PORT/tcp", "allow in PORT..." or a limit
// rule of the same form.
bool allowsPort(const std::vector<std::string> &added, std::string_view port);

// A request body: one JSON object, keys in any letter case, unknown keys
// ignored; the error is the decoder's reason.
std::expected<FirewallRequest, std::string> parseFirewallRequest(std::string_view body);

}  // namespace vt
