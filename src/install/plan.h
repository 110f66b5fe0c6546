// A provisioning run worked out ahead: which lines are sent and which
// programs run, in order, for a request. Pure: nothing here touches the
// machine; the run (install.cpp) checks each step's guard when it comes to
// it and carries out its actions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The body of POST /api/install.
struct InstallRequest {
  std::vector<std::string> Packages;  // "packages"
  bool Dotfiles = false;              // "dotfiles"
  bool Zsh = false;                   // "zsh"
};

// Strict decoding: a member of the wrong type is an error (the reply's text).
std::expected<InstallRequest, std::string> parseInstallRequest(std::string_view body);

// Names the run handles itself; never passed to apt.
inline constexpr std::string_view kToolNames[] = {"go",   "wp-cli", "composer", "pnpm",
                                                  "deno", "pm2",    "gemini",   "claude"};
inline constexpr std::string_view kFullUpgrade = "apt-update-upgrade-special";

// The requested names that go to apt, in request order.
std::vector<std::string> aptPackages(const std::vector<std::string> &requested);

// Where the run's downloads come from and the few machine paths it checks.
struct InstallSettings {
  std::string phpArchive = "ppa:ondrej/php";
  // add-apt-repository names the list after the archive and the release.
  std::string phpArchiveList = "/etc/apt/sources.list.d/ondrej-ubuntu-php-*";
  std::string pgdgList = "/etc/apt/sources.list.d/pgdg.list";
  std::string pgdgKeyring = "/usr/share/keyrings/postgresql-keyring.gpg";
  std::string pgdgKeyURL = "https://www.postgresql.org/media/keys/ACCC4CF8.asc";
  std::string pgdgRepoURL = "https://apt.postgresql.org/pub/repos/apt";
  std::string goIndexURL = "https://go.dev/dl/?mode=json";
  std::string goDownloadURL = "https://go.dev/dl/";
  std::string wpCliURL = "https://raw.githubusercontent.com/wp-cli/builds/gh-pages/phar/wp-cli.phar";
  std::string composerInstallerURL = "https://getcomposer.org/installer";
  std::string composerSignatureURL = "https://composer.github.io/installer.sig";
  std::string pnpmScriptURL = "https://get.pnpm.io/install.sh";
  std::string denoScriptURL = "https://deno.land/install.sh";
  std::string ohMyZshScriptURL = "https://raw.githubusercontent.com/ohmyzsh/ohmyzsh/master/tools/install.sh";
  std::string starshipScriptURL = "https://starship.rs/install.sh";
  std::string autosuggestionsRepoURL = "https://github.com/zsh-users/zsh-autosuggestions";
};

// The values a plan is made from besides the request.
struct PlanContext {
  std::string realUser;  // the start-up account and its home
  std::string realHome;
  std::string repoURL;  // the dotfiles repository
  std::string workDir;  // the run's private folder for downloads
};

// One thing the run does.
struct Action {
  enum class Kind {
    Say,         // text: a log line
    RunCmd,      // args: a program as root, output streamed
    RunAsUser,   // text: a shell command line as the chosen account
    Quiet,       // args: a program as root, output discarded, result ignored
    Fetch,       // text: URL saved as `path` with curl; checksum checked when given
    InstallGo,   // fetch the release index, then the newest archive (checked), unpack under /usr/local
    MysqlRoot,   // the mysql client with the root statement on standard input
    SyncShell,   // syncShellConfigs
    ClearCache,  // the dashboard's cache of installed flags
  };
  // When the action runs, counted from the step's last Kind::RunAsUser marked `test`.
  enum class When { Always, TestPassed, TestFailed };

  Kind kind = Kind::Say;
  std::string text{};
  std::vector<std::string> args{};
  std::string path{};         // Fetch: where the file goes
  std::string checksum{};     // Fetch: "sha256", "sha384" or "sha512"; empty: none published
  std::string checksumURL{};  // Fetch: where the publisher gives it (the first word is the sum)
  When when = When::Always;
  bool test = false;  // RunAsUser: its result chooses the When branches that follow
  // Non-empty: a failure sends this text with ": " and the error, and ends the step.
  std::string failLine{};

  bool operator==(const Action &) const = default;
};

// A step runs unless its guard holds when the run reaches it.
struct Step {
  enum class Unless { Nothing, PathExists, AnyPathMatches, OnPath };
  Unless unless = Unless::Nothing;
  std::string guard{};  // the path, the wildcard pattern, or the program name
  std::vector<Action> actions{};

  bool operator==(const Step &) const = default;
};

std::vector<Step> planInstall(const InstallRequest &request, const PlanContext &context,
                              const InstallSettings &settings = {});

// ---- pieces of single steps ----

// The shell start-up lines, the marker first.
extern const std::vector<std::string> kShellLines;

// The text to append to a shell start-up file so that it holds every line
// (empty when it already does); a line feed goes first when the content
// does not end with one.
std::string shellLinesToAppend(std::string_view content);

// The statement that gives MySQL's root account the password (on the
// client's standard input, never a command line). MariaDB names the plug-in
// with a different syntax (and refuses MySQL's): `mariadb` chooses it.
std::string mysqlRootStatement(std::string_view password, bool mariadb = false);

// A client option file that carries the password (written 0600).
std::string mysqlOptionFile(std::string_view password);

// "mysql_root_password" of config.json; nullopt when absent, empty or not text.
std::optional<std::string> parseMysqlRootPassword(std::string_view configText);

// The newest stable release for linux/`arch` in Go's release index (JSON):
// the archive's file name and its SHA-256.
struct GoArchive {
  std::string version, filename, sha256;
  bool operator==(const GoArchive &) const = default;
};
std::expected<GoArchive, std::string> parseGoRelease(std::string_view indexJson, std::string_view arch);

// The checksum at the start of a published sum file or of `shaNNNsum`
// output: lowercase hexadecimal of `hexDigits` digits, or nullopt.
std::optional<std::string> parseChecksum(std::string_view text, std::size_t hexDigits);

}  // namespace vt
