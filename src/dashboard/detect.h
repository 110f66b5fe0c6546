// Which catalogue entries are already on the machine: the order of the tests
// and how their answers are read. The tests themselves (dpkg, sudo, the file
// system) are passed in, so that the rules run on fixtures.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The command a tool installs, for the tools whose catalogue name differs
// from it or that never come as a package ("wp-cli" → "wp"); any other
// name stands for itself.
std::string_view toolCommandName(std::string_view name);

// Output of `dpkg -s NAME`: true when a stanza's Status field says the
// package is installed ("install ok installed", also when held or marked for
// removal). A package removed with its configuration files kept
// ("deinstall ok config-files") makes dpkg exit 0 too, but is not installed.
bool dpkgStatusInstalled(std::string_view dpkgOutput);

// The argument list that asks `user`'s shell whether it finds `command`.
std::vector<std::string> userCommandProbe(const std::string &user, const std::string &command);

// The machine's answers that the detection asks for.
struct DetectionProbes {
  std::function<bool(const std::string &package)> dpkgInstalled;            // dpkg -s, within its time limit
  std::function<bool(const std::string &path)> exists;                      // anything at the path
  std::function<bool(const std::string &command)> onServerPath;             // an executable on our own PATH
  std::function<bool(const std::string &command)> onUserPath;               // `command -v` in the user's shell
  std::function<std::vector<std::string>(const std::string &dir)> entries;  // names in a folder
};

// The tests in order, the first that succeeds deciding: dpkg (valid package
// names only); then, with C the tool's command name, a path C is looked up as
// a file and nothing else; otherwise C on the server's PATH, C in the user's
// shell, and C under `home` in .deno/bin, .local/share/pnpm, .local/bin and
// .nvm/versions/node/*/bin. A name holding a NUL byte is never installed; a
// command name holding "/" (not at its start) is looked up nowhere.
bool detectInstalled(const std::string &name, const std::string &home, const DetectionProbes &probes);

}  // namespace vt
