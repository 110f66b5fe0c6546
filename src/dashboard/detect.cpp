/*
 * Decides whether one catalogue entry is installed by putting questions to the probes, from the
 * package database to the folders under the user's home. detectInstalled first tries the name as a
 * package, then translates it with toolCommandName and looks for that command. The other functions
 * prepare or read what the dpkg and user-shell probes exchange with their programs.
 */
#include "dashboard/detect.h"

#include <array>
#include <utility>

#include "core/system/command.h"
#include "core/system/packages.h"

namespace vt {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kToolCommands{{
    {"wp-cli", "wp"},
    {"composer", "composer"},
    {"gemini", "gemini"},
    {"claude", "claude"},
    {"pm2", "pm2"},
    {"pnpm", "pnpm"},
    {"deno", "deno"},
}};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The third word of a Status value: "install ok installed" → "installed".
std::string_view statusState(std::string_view value) {
  // Trimming comes first so that " install ok installed\r" yields "installed" without the carriage
  // return. A value of one word has no space left and gives an empty state.
  value = trim(value);
  auto space = value.rfind(' ');
  return space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
}

}  // namespace

std::string_view toolCommandName(std::string_view name) {
  for (const auto &[tool, command] : kToolCommands)
    if (tool == name) return command;
  // This view points into the argument, so the caller's string must outlive it; detectInstalled
  // copies it into a string.
  return name;
}

bool dpkgStatusInstalled(std::string_view out) {
  constexpr std::string_view kField = "Status:";
  while (!out.empty()) {
    auto eol = out.find('\n');
    // On a last line without a newline, eol is npos and substr takes all that remains.
    std::string_view line = out.substr(0, eol);
    out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
    // A field starts at the beginning of a line; continuation lines (a
    // description that happens to quote a Status line) start with a space.
    if (line.starts_with(kField) && statusState(line.substr(kField.size())) == "installed") return true;
  }
  return false;
}

std::vector<std::string> userCommandProbe(const std::string &user, const std::string &command) {
  return {"sudo", "-u", user, "--", "bash", "-c", "command -v -- " + shellQuote(command)};
}

bool detectInstalled(const std::string &name, const std::string &home, const DetectionProbes &probes) {
  if (name.find('\0') != std::string::npos) return false;
  if (isDebianPackageName(name) && probes.dpkgInstalled(name)) return true;

  std::string command(toolCommandName(name));
  // Has to come before the next test, which would turn away absolute paths for their slashes.
  if (command.starts_with('/')) return probes.exists(command);
  if (command.empty() || command.find('/') != std::string::npos) return false;

  if (probes.onServerPath(command)) return true;
  if (probes.onUserPath(command)) return true;

  // With an empty home the paths below would start at the root, such as "/.local/bin/x".
  if (home.empty()) return false;
  for (const char *dir : {"/.deno/bin/", "/.local/share/pnpm/", "/.local/bin/"})
    if (probes.exists(home + dir + command)) return true;
  const std::string nvm = home + "/.nvm/versions/node";
  for (const auto &version : probes.entries(nvm))
    if (probes.exists(nvm + "/" + version + "/bin/" + command)) return true;
  return false;
}

}  // namespace vt
