// config.json: the panel's one input file, read once at start-up.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct PackageDef {
  std::string Name;               // "name"
  std::string Description;        // "description"
  bool Default = false;           // "default"
  std::string Group;              // "group"
  std::vector<std::string> Tags;  // "tags"
  bool Installed = false;         // "installed"
};

struct Config {
  std::string RepoURL;      // "repo_url"
  std::string WebPassword;  // "web_password"
  std::string Port;         // "port"
  std::string RunAsUser;    // "run_as_user"
  // "admin_groups": members of these (and root) may log in with their system password or web_password.
  std::vector<std::string> AdminGroups{"sudo"};
  std::vector<PackageDef> Packages;  // "packages"
  std::string RealUser;              // "real_user": always the start-up account
  std::string RealHome;              // "real_home"
  // "trusted_proxies": peers (addresses, or ranges as address/prefix) whose
  // X-Forwarded-For and X-Forwarded-Host are believed; [] trusts none.
  // None by default: any local account can connect from loopback, and would
  // pick the client address it is counted by.
  std::vector<std::string> TrustedProxies;
  // Certificates of sites from an ACME server (certbot): the account's
  // e-mail address (required), the directory URL (empty: Let's Encrypt's
  // production one) and a CA file certbot trusts for a private server.
  std::string AcmeEmail;      // "acme_email"
  std::string AcmeDirectory;  // "acme_directory"
  std::string AcmeCABundle;   // "acme_ca_bundle"
  int FleetForks = 20;        // "fleet_forks": hosts Ansible works on at once (1 to 500)
};

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kSessionUser = "$SESSION";
// The dotfiles repository offered when there is no config.json.
inline constexpr std::string_view kDefaultRepoURL = "git@github.com:vantorel/dotfiles.git";

Config defaultConfig();

// Decodes config.json text onto an empty Config. Text that is not JSON gives
// an empty Config; a member of the wrong type, or a number out of range, is
// skipped and the others are taken.
Config parseConfig(std::string_view text);

// Reads a whole file; the error is the reason it could not be opened or read
// ("read config.json: Is a directory").
std::expected<std::string, std::string> readWholeFile(const std::string &path);

// Written once during start-up, read freely afterwards.
extern Config appConfig;
extern std::string oneTimePassword;
// The port the server listens on (-port, else config.json's, else 6432).
extern std::string listenPort;

}  // namespace vt
