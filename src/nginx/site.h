// The text side of nginx site management: the request record, the checks on
// its values, the server block a deployment writes, the TLS lines, the
// certificate command and the hosts entry. Nothing here touches the machine.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct NginxActionRequest {
  std::string Action;           // "action"
  std::string Domain;           // "domain": the site's name and file name
  std::string Content;          // "content": a configuration for "save"; "refresh" for "status"
  bool HasContent = false;      // "content" was given (a save without it would empty the file)
  std::string Root;             // "root"
  std::string SSLMode;          // "ssl_mode": "none", "self", "custom" or "acme"
  std::string Preset;           // "preset"
  std::string CertContent;      // "cert_content"
  std::string KeyContent;       // "key_content"
  std::string Id;               // "id": a kept version of the site file ("read_version")
  bool Overwrite = true;        // "overwrite": "create" replaces a site that exists unless this is false
  bool CreateRoot = false;      // "create_root": "create" makes a missing web root
  std::optional<bool> Enabled;  // "enabled": "https_redirect" on or off
};

// One JSON object; keys matched without regard to letter case, unknown keys
// ignored, an absent or null member left empty (true for "overwrite", false
// for "create_root", nullopt for "enabled"). The
// error is the decoder's, or one naming a member of the wrong type.
std::expected<NginxActionRequest, std::string> parseNginxActionRequest(std::string_view body);

inline constexpr std::string_view kSitesAvailable = "/etc/nginx/sites-available/";
inline constexpr std::string_view kSitesEnabled = "/etc/nginx/sites-enabled/";

std::string siteConfigPath(std::string_view domain);
std::string siteEnabledPath(std::string_view domain);
std::string certPath(std::string_view domain);
std::string keyPath(std::string_view domain);

// Why a value is refused (a message naming the field), or nullopt.
// A domain is ASCII letters, digits, "-", "_" and ".", not starting with a
// dot, of host-name form (parts of 1 to 63 characters between dots, none
// beginning or ending with "-", 253 in all), and none of the system's own files under /etc/ssl nor the
// distribution's own site "default".
std::optional<std::string> checkDomain(std::string_view domain);
// An absolute path without white space, controls, backslashes, quotes, ";",
// braces or "#": any of them would end or escape the root directive.
std::optional<std::string> checkRoot(std::string_view root);
std::optional<std::string> checkPreset(std::string_view preset);

// The server block of a new site, byte for byte; no line feed after the
// closing brace.
std::string buildSiteConfig(const NginxActionRequest &request);

// A line feed, then "listen 443 ssl;" and the certificate and key lines,
// each indented by four spaces and ended by a line feed.
std::string tlsBlock(std::string_view domain);

// The configuration with the TLS block put right after the first
// "listen 80;"; nullopt when there is none.
std::optional<std::string> insertTlsBlock(std::string_view config, std::string_view domain);

// openssl and its arguments for a self-signed certificate and key of the domain.
std::vector<std::string> certCommand(std::string_view domain);

// True when some blank-separated field of some line of the hosts file is the domain.
bool hostsListsDomain(std::string_view hosts, std::string_view domain);
// What to append for the domain: "127.0.0.1 DOMAIN\n", after a line feed when
// the file does not end with one.
std::string hostsAddition(std::string_view hosts, std::string_view domain);

}  // namespace vt
