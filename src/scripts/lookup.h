// Where the script catalogue is and what a script folder holds: the file it
// runs and its metadata.json. Read by the script runner, and by the fleet,
// which runs catalogue scripts on other hosts.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace vt {

inline constexpr const char *kSystemScriptsDir = "/opt/vantorel/scripts";

// The start-up account's ~/.vantorel/scripts when it is a folder, else
// /opt/vantorel/scripts when that is one, else "scripts" in the working
// folder. Creates nothing.
std::string getScriptsDir();

// The file a script folder runs: main.sh, main.py, main.go or main, the
// first that exists; else the first entry in name order that is not a
// folder, not metadata.json and has an execute bit (a link's own bits count).
std::optional<std::string> findExecutableScript(const std::string &folder);

// A folder's metadata.json; only a regular file of reasonable size is read.
std::expected<std::string, std::string> readScriptMetadata(const std::string &folder);

}  // namespace vt
