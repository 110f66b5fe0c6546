// The script runner: a catalogue of script folders (each with metadata.json
// and a file to run), listed by /api/scripts and run by /api/scripts/execute
// with the output streamed into the live log.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/http/http.h"
#include "core/system/jobs.h"
#include "scripts/lookup.h"
#include "scripts/parse.h"

namespace vt {

// One run, as the work of its job: banners, the child, its output, the end.
JobEnd executeScript(const std::string &path, const std::optional<Json> &parameters, const ScriptMetadata &metadata);

void handleScriptsPage(const Request &req, Response &res, const Body &body);
void handleScriptsApi(const Request &req, Response &res, const Body &body);
void handleScriptsExecuteApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
