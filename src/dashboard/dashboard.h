// The dashboard: the provisioning page at "/" and /api/config, the
// configuration with an installed flag for every catalogue entry.
#pragma once

#include <string>

#include "core/base/config.h"
#include "core/http/http.h"

namespace vt {

// Runs the installed-package detection for every catalogue entry of a copy
// of `config`, all entries at once, as `sessionUser` would see them.
Config getConfigWithInstalled(const Config &config, const std::string &sessionUser);

// The /api/config reply text for a configuration: every field but the panel password.
std::string configReplyText(const Config &config);

// Forgets the cached reply (and any computation under way), so that the next
// /api/config recomputes. Called when a provisioning run ends.
void clearConfigCache();

void handleIndex(const Request &req, Response &res, const Body &body);
void handleConfig(const Request &req, Response &res, const Body &body);

}  // namespace vt
