// The provisioning run: POST /api/install starts it in the background; it
// adds package archives, installs with apt, sets up tools that do not come
// from apt, the dotfiles and zsh, and ends with the shell start-up files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"

namespace vt {

void handleInstall(const Request &req, Response &res, const Body &body);

// One run; every outcome is a log line. Runs take turns: one that starts
// while another is going waits for it (and says so).
void runInstallProcess(std::vector<std::string> packages, bool dotfiles, bool zsh, std::string sessionUser);

// Called at the end of every run to empty the dashboard's cache of installed
// flags. Set once at start-up, before serving.
extern std::function<void()> installedCacheClearer;

// "mysql_root_password" of config.json (never part of Config), set once at
// start-up. Without it a run that configures MySQL makes one and keeps it
// in a 0600 file beside config.json.
void setMysqlRootPassword(std::optional<std::string> password);
inline constexpr const char *kMysqlPasswordFile = "mysql_root_password";

}  // namespace vt
