/*
 * Turns a script id and its parameters into what is needed to run the script on another host. The
 * id is checked first, then the metadata, the parameters and the file to run, and the first check
 * that fails decides the refusal.
 */
#include "fleet/script.h"

#include "scripts/lookup.h"
#include "scripts/parse.h"
#include "scripts/run.h"

namespace vt {

std::expected<FleetScript, FleetRefusal> catalogueScript(const std::string &dir, const std::string &id,
                                                         const std::optional<Json> &parameters) {
  // Comes before the id is joined to a path, so an id such as ".." does not lead out of the
  // catalogue.
  if (!isValidScriptId(id)) return std::unexpected(FleetRefusal{404, "Script not found: " + id});
  // Puts one slash between the two: "/s" and "/s/" both give "/s/deploy" for the id deploy.
  std::string folder = dir.empty() || dir.back() == '/' ? dir + id : dir + "/" + id;
  auto text = readScriptMetadata(folder);
  if (!text) return std::unexpected(FleetRefusal{404, "Script not found: " + id});
  auto metadata = parseScriptMetadata(*text);
  if (!metadata) return std::unexpected(FleetRefusal{200, "Invalid metadata: " + metadata.error()});
  FleetScript script;
  script.Title = metadata->Name.empty() ? id : metadata->Name;
  // Without parameters nothing is checked and the environment stays empty, even if the metadata
  // declares some.
  if (parameters) {
    if (auto refused = checkParameters(*parameters)) return std::unexpected(FleetRefusal{400, *refused});
    std::vector<std::string> declared;
    for (const auto &p : metadata->Parameters) declared.push_back(p.Name);
    if (auto refused = undeclaredParameter(*parameters, declared)) return std::unexpected(FleetRefusal{400, *refused});
    for (const auto &[name, value] : parameters->items()) script.Environment.emplace_back(name, parameterText(value));
  }
  auto file = findExecutableScript(folder);
  if (!file)
    return std::unexpected(
        FleetRefusal{200, "No executable script file found (make sure the file has executable permissions: chmod +x)"});
  script.Path = *file;
  // The extension selects the interpreter. A name with none of these endings leaves Executable
  // empty.
  if (file->ends_with(".sh")) script.Executable = "bash";
  else if (file->ends_with(".py")) script.Executable = "python3";
  else if (file->ends_with(".go")) return std::unexpected(FleetRefusal{400, "Go scripts cannot run on other hosts"});
  return script;
}

}  // namespace vt
