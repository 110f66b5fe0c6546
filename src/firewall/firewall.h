// The firewall tool: ufw's status and numbered rules, allow, delete, and
// switching the firewall on and off.
#pragma once

#include "core/http/http.h"
#include "core/panel/audit.h"
#include "firewall/parse.h"

namespace vt {

// Runs `ufw status numbered` and reads it; output of a run that failed
// (or could not start) counts as it is, none at all as enabled with no rules.
UfwStatus getUfwStatus();

void handleFirewallPage(const Request &req, Response &res, const Body &body);
void handleFirewallApi(const Request &req, Response &res, const Body &body);
// The actions of handleFirewallApi that only read (the audit skips them).
ReadOnlyActions firewallReadOnlyActions();

}  // namespace vt
