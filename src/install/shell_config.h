// The shell start-up files of the start-up account: the lines that put the
// tools' folders on the search path are appended where they are missing.
#pragma once

#include <optional>
#include <string>

#include "core/system/accounts.h"

namespace vt {

// Brings one file up to date: appends what shellLinesToAppend gives, by
// writing a new file beside the old one, owned by the account, and renaming
// it into place; nothing is written when nothing is missing. The file runs
// as root inside a home the account controls, so a symbolic link is followed
// only to a regular file that the account owns, and a file with several
// names is left alone unless the account owns it. The line to send when
// something went wrong or was refused.
std::optional<std::string> syncShellFile(const std::string &path, const Account &account);

// ">>> Syncing Shell PATHs (.bashrc & .zshrc)...", then .bashrc and .zshrc
// of Config.RealHome for Config.RealUser.
void syncShellConfigs();

}  // namespace vt
