// The text side of certificates from an ACME certificate authority (Let's
// Encrypt by default), got and renewed by certbot with the webroot method:
// certbot's command lines, the challenge location every site carries, the
// TLS lines that point at certbot's files, the HTTPS redirect, certbot's
// reason for a failure, and what a certificate says about itself. Nothing
// here touches the machine; acme_run.* runs certbot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The SSL mode of a site whose certificate comes from the ACME server.
inline constexpr std::string_view kAcmeMode = "acme";
// Where certbot puts the challenge files and nginx serves them from, for every site.
inline constexpr std::string_view kAcmeWebroot = "/var/www/acme";
inline constexpr std::string_view kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";
// Run by certbot after each certificate it issues or renews (kept in the
// certificate's renewal file, so each renewal reloads nginx on its own).
inline constexpr std::string_view kDeployHook = "systemctl reload nginx";

// config.json's "acme_email", "acme_directory" (empty: Let's Encrypt's
// production directory) and "acme_ca_bundle" (a CA file certbot trusts for a
// private ACME server, given to it as REQUESTS_CA_BUNDLE).
struct AcmeSettings {
  std::string email;
  std::string directory;
  std::string caBundle;
};

// Why ACME cannot be used with these settings (what to set), or nullopt.
std::optional<std::string> acmeSettingsProblem(const AcmeSettings &settings);

// certbot's files of a certificate named after the domain.
std::string acmeCertPath(std::string_view domain);  // /etc/letsencrypt/live/D/fullchain.pem
std::string acmeKeyPath(std::string_view domain);   // /etc/letsencrypt/live/D/privkey.pem
std::string acmeRenewalPath(std::string_view domain);
// True for a certificate that certbot keeps.
bool isAcmeCertPath(std::string_view path);

// certbot certonly with the webroot method for one domain; the certificate is
// named after the domain, so its files are acmeCertPath / acmeKeyPath.
std::vector<std::string> certbotIssueCommand(std::string_view domain, const AcmeSettings &settings);
// certbot renew of that one certificate, now.
std::vector<std::string> certbotRenewCommand(std::string_view domain);
// certbot delete of that one certificate.
std::vector<std::string> certbotDeleteCommand(std::string_view domain);
// The environment certbot runs with: the server's own, with REQUESTS_CA_BUNDLE
// when a CA bundle is set.
std::vector<std::string> certbotEnvironment(const std::vector<std::string> &base, const AcmeSettings &settings);

// The location that serves the challenge files over HTTP, indented for a
// server block, ending with a line feed.
std::string challengeLocation();
bool hasChallengeLocation(std::string_view config);
// The configuration with the challenge location right after the first
// "listen 80;" line; unchanged when it has one; nullopt without "listen 80;".
std::optional<std::string> addChallengeLocation(std::string_view config);

// The path of the first ssl_certificate directive (comments skipped), or nullopt.
std::optional<std::string> namedCertificate(std::string_view config);
// The values of every ssl_certificate and ssl_certificate_key directive, in
// the order they come (comments skipped), as written.
struct NamedTlsFiles {
  std::vector<std::string> certificates, keys;
};
NamedTlsFiles namedTlsFiles(std::string_view config);
// The configuration with its ssl_certificate and ssl_certificate_key
// directives naming these files; where it has none, the TLS lines are put
// after the first "listen 80;" (nullopt when there is none).
std::optional<std::string> pointTlsAt(std::string_view config, std::string_view cert, std::string_view key);

// The HTTPS redirect: a server block of its own for port 80, which answers
// the challenge path and sends everything else to https; the site's own block
// then listens on 443 only.
bool hasHttpsRedirect(std::string_view config);
// The error says why it cannot be added (no TLS, no "listen 80;").
std::expected<std::string, std::string> addHttpsRedirect(std::string_view config, std::string_view domain);
std::string removeHttpsRedirect(std::string_view config);

// What certbot gave as the reason of a failed run, in its own words: the
// CA's problem lines ("Domain:", "Type:", "Detail:") when it reported some,
// else its last error lines.
std::string certbotFailureReason(std::string_view output);

// What a PEM certificate says about itself.
struct CertificateInfo {
  std::string issuer;         // the issuer's organisation, else its common name, else the whole name
  bool selfSigned = false;    // issuer and subject are the same name
  std::int64_t notAfter = 0;  // seconds since the epoch
  std::string serial;         // hexadecimal
};
std::expected<CertificateInfo, std::string> parseCertificate(std::string_view pem);

// Whole days from `now` to `notAfter`, rounded down (negative once expired).
std::int64_t daysLeft(std::int64_t notAfter, std::int64_t now);

}  // namespace vt
