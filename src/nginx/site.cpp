/*
 * Turns a JSON request into a record, checks its values, and builds the text and command arguments
 * that set up an nginx site. Parsing checks only JSON types, and the builders call none of the
 * checks, so a caller must run checkDomain, checkRoot and checkPreset before a value reaches a
 * path, a server block or a command. The path helpers tie the pieces together: the certificate
 * command writes to the same files that the TLS lines name. The functions share no state and
 * return their results as values.
 */
#include "nginx/site.h"

#include <fmt/core.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "nginx/acme.h"

namespace vt {

std::expected<NginxActionRequest, std::string> parseNginxActionRequest(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  NginxActionRequest request;
  // Each key is paired with a pointer into the local request, so one loop can fill every string
  // member. The first member of the wrong type ends the parse, and the partly filled record is
  // dropped.
  struct {
    std::string_view key;
    std::string *field;
  } fields[] = {
      {"action", &request.Action},
      {"domain", &request.Domain},
      {"content", &request.Content},
      {"root", &request.Root},
      {"ssl_mode", &request.SSLMode},
      {"preset", &request.Preset},
      {"cert_content", &request.CertContent},
      {"key_content", &request.KeyContent},
      {"id", &request.Id},
  };
  for (const auto &f : fields) {
    auto value = memberString(*doc, f.key);
    if (!value) return std::unexpected(value.error());
    // An absent member leaves its field empty and, for "content", leaves HasContent false.
    if (!*value) continue;
    *f.field = std::move(**value);
    // Set even when the given text is empty, which is how an empty "content" is told apart from a
    // missing one.
    if (f.field == &request.Content) request.HasContent = true;
  }
  // value_or falls back to the flag's current value, so the defaults in the struct decide what an
  // absent member means.
  for (auto [key, flag] : {std::pair{"overwrite", &request.Overwrite}, std::pair{"create_root", &request.CreateRoot}}) {
    auto value = memberBool(*doc, key);
    if (!value) return std::unexpected(value.error());
    *flag = value->value_or(*flag);
  }
  auto enabled = memberBool(*doc, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  // Kept as an optional, so a caller can tell "not given" from false.
  request.Enabled = *enabled;
  return request;
}

// Plain concatenation: the domain becomes a file name as it stands, and it is checkDomain's
// refusal of "/" that keeps the result inside the directory.
std::string siteConfigPath(std::string_view domain) { return fmt::format("{}{}", kSitesAvailable, domain); }
std::string siteEnabledPath(std::string_view domain) { return fmt::format("{}{}", kSitesEnabled, domain); }
std::string certPath(std::string_view domain) { return fmt::format("/etc/ssl/certs/{}.crt", domain); }
std::string keyPath(std::string_view domain) { return fmt::format("/etc/ssl/private/{}.key", domain); }

std::optional<std::string> checkDomain(std::string_view domain) {
  if (domain.empty()) return "Invalid domain: empty";
  if (domain.front() == '.') return "Invalid domain: must not begin with a dot";
  for (unsigned char c : domain) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return "Invalid domain: only letters, digits, '-', '_' and '.' are allowed";
  }
  // A host name's rules (RFC 1123): it goes into /etc/hosts and onto command
  // lines, where a leading "-" would read as an option.
  if (domain.size() > 253) return "Invalid domain: at most 253 characters";
  // Walks the parts between dots. For "a.bc" the first part is "a" (1 of 4 characters), so two
  // characters are dropped; then "bc" is all of the rest and the loop ends. After a trailing dot
  // the rest is empty, so "a." is refused as having an empty part.
  for (std::string_view rest = domain;;) {
    std::string_view label = rest.substr(0, rest.find('.'));
    if (label.empty()) return "Invalid domain: a part between dots is empty";
    if (label.size() > 63) return "Invalid domain: a part between dots is longer than 63 characters";
    if (label.front() == '-' || label.back() == '-') return "Invalid domain: a part must not begin or end with '-'";
    if (label.size() == rest.size()) break;
    rest.remove_prefix(label.size() + 1);
  }
  // /etc/ssl/certs/ca-certificates.crt is the trusted-CA bundle and
  // /etc/ssl/private/ssl-cert-snakeoil.key the machine's shared key.
  if (domain == "ca-certificates" || domain == "ssl-cert-snakeoil")
    return fmt::format("Invalid domain: {} names a file of the system", domain);
  // The distribution's own site, never listed and never the panel's to change.
  if (domain == "default") return "Invalid domain: default is the distribution's own site";
  return std::nullopt;
}

std::optional<std::string> checkRoot(std::string_view root) {
  if (root.empty() || root.front() != '/') return "Invalid root: must be an absolute path";
  // Unsigned, so that bytes of 0x80 and above, as in UTF-8 names, do not turn negative and count
  // as control characters.
  for (unsigned char c : root) {
    if (c < 0x20 || c == 0x7f || c == ' ') return "Invalid root: must not contain white space or control characters";
    if (c == ';' || c == '{' || c == '}' || c == '\'' || c == '"' || c == '\\' || c == '#')
      return "Invalid root: must not contain a backslash, quotes, ';', braces or '#'";
  }
  return std::nullopt;
}

// The preset is written into a "#" comment of the server block, where a line break would end the
// comment and let the remainder be read as directives.
std::optional<std::string> checkPreset(std::string_view preset) {
  if (preset.find_first_of("\r\n") != std::string_view::npos) return "Invalid preset: must not contain a line break";
  return std::nullopt;
}

std::string tlsBlock(std::string_view domain) {
  return fmt::format("\n    listen 443 ssl;\n    ssl_certificate {};\n    ssl_certificate_key {};\n", certPath(domain),
                     keyPath(domain));
}

// Doubled braces are fmt's escape for a single one. The challenge location goes in as an argument,
// so its own braces are not read as format fields. Only the preset "production" gets the 10M body
// limit; any other gets 100M.
std::string buildSiteConfig(const NginxActionRequest &r) {
  std::string text = fmt::format(
      "server {{\n"
      "    listen 80;\n"
      "    server_name {};\n"
      "    root {};\n"
      "    index index.php index.html;\n"
      "    \n"
      "    # Preset: {}\n"
      "    client_max_body_size {};\n"
      "\n"
      "{}"
      "\n"
      "    location / {{\n"
      "        try_files $uri $uri/ /index.php?$query_string;\n"
      "    }}\n"
      "\n"
      "    location ~ \\.php$ {{\n"
      "        include snippets/fastcgi-php.conf;\n"
      "        fastcgi_pass unix:/run/php/php8.4-fpm.sock;\n"
      "    }}\n",
      r.Domain, r.Root, r.Preset, r.Preset == "production" ? "10M" : "100M", challengeLocation());
  // An ACME site starts on HTTP: its TLS lines come with its certificate.
  if (r.SSLMode != "none" && r.SSLMode != kAcmeMode) text += tlsBlock(r.Domain);
  // The text so far ends with a line feed, with or without the TLS lines, so the brace stands on
  // its own line.
  return text + "}";
}

// The match is literal: "listen 80 default_server;" does not count and yields nullopt. The block
// brings its own leading line feed, and the text after "listen 80;" follows it unchanged.
std::optional<std::string> insertTlsBlock(std::string_view config, std::string_view domain) {
  constexpr std::string_view kListen = "listen 80;";
  auto at = config.find(kListen);
  if (at == std::string_view::npos) return std::nullopt;
  auto end = at + kListen.size();
  std::string text(config.substr(0, end));
  text += tlsBlock(domain);
  text += config.substr(end);
  return text;
}

// One element per argument, so no shell quoting is needed if the list is run directly. "-nodes"
// leaves the key without a passphrase, which nginx would otherwise need at start. The name is
// repeated as subjectAltName because current browsers ignore the CN when matching a host.
std::vector<std::string> certCommand(std::string_view domain) {
  return {"openssl", "req",
          "-x509",   "-nodes",
          "-days",   "365",
          "-newkey", "rsa:2048",
          "-keyout", keyPath(domain),
          "-out",    certPath(domain),
          "-subj",   fmt::format("/C=US/ST=Dev/L=Lab/O=Vantorel/CN={}", domain),
          "-addext", fmt::format("subjectAltName=DNS:{}", domain)};
}

bool hostsListsDomain(std::string_view hosts, std::string_view domain) {
  for (std::string_view field : splitFields(hosts))
    if (field == domain) return true;
  return false;
}

std::string hostsAddition(std::string_view hosts, std::string_view domain) {
  bool needsBreak = !hosts.empty() && hosts.back() != '\n';
  return fmt::format("{}127.0.0.1 {}\n", needsBreak ? "\n" : "", domain);
}

}  // namespace vt
