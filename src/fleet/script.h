// A script of the catalogue as the fleet runs it on other hosts: the file,
// its interpreter and the environment its parameters make.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace vt {

struct FleetScript {
  std::string Path;
  std::string Executable;  // "bash", "python3", or empty to run the file itself
  std::string Title;
  std::vector<std::pair<std::string, std::string>> Environment;
};
// A refusal: the status and the message.
struct FleetRefusal {
  int Status;
  std::string Message;
};

// The script `id` of the catalogue in `dir`, its parameters checked against
// those its metadata.json declares. Refused: an unknown id (404), invalid
// metadata, a folder with nothing to run (200), a parameter that may not
// reach the script (400), a Go script (400: it needs a compiler there).
std::expected<FleetScript, FleetRefusal> catalogueScript(const std::string &dir, const std::string &id,
                                                         const std::optional<Json> &parameters);

}  // namespace vt
