// The script runner: a catalogue of script folders (each with metadata.json
// and a file to run), listed by /api/scripts and run by /api/scripts/execute
// with the output streamed into the live log.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/http/http.h"
#include "core/system/jobs.h"
#include "scripts/parse.h"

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

// One run, as the work of its job: banners, the child, its output, the end.
JobEnd executeScript(const std::string &path, const std::optional<Json> &parameters, const ScriptMetadata &metadata);

void handleScriptsPage(const Request &req, Response &res, const Body &body);
void handleScriptsApi(const Request &req, Response &res, const Body &body);
void handleScriptsExecuteApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
