// Ansible as the fleet runs it: the panel's own SSH key, made on first use,
// and a playbook run on some hosts with the panel's settings, its events
// read as each host answers.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fleet/inventory.h"
#include "fleet/playbook.h"

namespace vt::fleet {

// The panel's public key, the key pair made on first use.
std::expected<std::string, std::string> publicKey();
// The shell command that authorizes `key` for an account on a host.
std::string authorizeCommand(const std::string &key);

struct PlaybookRun {
  std::optional<std::string> failure;  // the tool's words when Ansible itself could not run
  int exitCode = -1;
  std::string errors;     // the last lines of its standard error
  bool finished = false;  // the stats line came
};

// Runs `playbook` on `targets` with the jsonl callback; every event goes to
// `onEvent` as it comes.
PlaybookRun runPlaybook(const std::vector<FleetHost> &targets, const std::string &playbook,
                        const std::function<void(const FleetEvent &)> &onEvent);

}  // namespace vt::fleet
