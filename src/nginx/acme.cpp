/*
 * Edits nginx site configurations as text, builds certbot's command lines and environment, and
 * reads certbot's output and PEM certificates. The editors go line by line: linesOf splits the
 * text, code and directive leave out comments and pick out a directive, and the result is a new
 * string. A directive is therefore found only when it stands on a line of its own. Adding the
 * HTTPS redirect leaves two marker comments behind, and removing it depends on finding both
 * unchanged.
 */
#include "nginx/acme.h"

#include <ctime>
#include <memory>

#include <fmt/core.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/base/text.h"

namespace vt {
namespace {

constexpr std::string_view kLive = "/etc/letsencrypt/live/";
// Compared with everything a line holds apart from comments and outer blanks, so "listen 80
// default_server;" does not count.
constexpr std::string_view kListen80 = "listen 80;";
constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";
// The first line of the redirect block, and what stands in the site's own
// block for the "listen 80;" that the redirect took over.
constexpr std::string_view kRedirectMark = "# HTTPS redirect (the nginx page's HTTPS switch)";
// Being a comment, it is passed over by afterListen80. While the redirect is in place, the "listen
// 80;" found is the one in the redirect block.
constexpr std::string_view kMovedListen = "# port 80: see the HTTPS redirect below";

// The configuration as lines, each with its line feed.
std::vector<std::string_view> linesOf(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" gives "a\n" and "b"; an empty
  // text gives no lines. Joined again, the lines are exactly the input.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

// The line's text before any comment, trimmed.
std::string_view code(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  return trimBlanks(line);
}

// The value of a directive `name VALUE;` on this line, or nullopt.
std::optional<std::string_view> directive(std::string_view line, std::string_view name) {
  std::string_view c = code(line);
  // A blank or tab must follow the name; otherwise "ssl_certificate" would also match the line
  // "ssl_certificate_key /k.pem;".
  if (!c.starts_with(name) || c.size() <= name.size() || (c[name.size()] != ' ' && c[name.size()] != '\t'))
    return std::nullopt;
  c.remove_prefix(name.size());
  c = trimBlanks(c);
  // A directive that goes on over the next line has no semicolon here and is not recognised.
  if (!c.ends_with(';')) return std::nullopt;
  return trimBlanks(c.substr(0, c.size() - 1));
}

// The offset just past the line holding the first "listen 80;" (line feed included).
std::optional<std::size_t> afterListen80(std::string_view config) {
  std::size_t at = 0;
  for (auto line : linesOf(config)) {
    // Whole lines are counted, comments and line feed included, so the sum is an offset into
    // `config` itself.
    at += line.size();
    if (code(line) == kListen80) return at;
  }
  return std::nullopt;
}

std::string insertAt(std::string_view text, std::size_t at, std::string_view what) {
  std::string out(text.substr(0, at));
  // Needed when the "listen 80;" line is the last one and has no line feed; the inserted text
  // would otherwise continue it.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += what;
  out += text.substr(at);
  return out;
}

// Makes an OpenSSL free function part of the deleter's type, so a unique_ptr using it stores no
// function pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T *p) const {
    Free(p);
  }
};

// Gives the first entry of this kind as UTF-8, or "" when there is none or it cannot be converted;
// parseCertificate then tries the next kind. The entry belongs to `name`, but the converted buffer
// is a new allocation and has to be freed here.
std::string nameEntry(X509_NAME *name, int nid) {
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "";
  ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char *utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string text(reinterpret_cast<char *>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

// Only the e-mail address is required: an empty directory falls back to Let's Encrypt, and an
// empty CA bundle is simply not passed on.
std::optional<std::string> acmeSettingsProblem(const AcmeSettings &settings) {
  if (settings.email.empty())
    return "Let's Encrypt certificates need an e-mail address for the certificate authority's notices: set "
           "\"acme_email\" in config.json and restart the panel";
  return std::nullopt;
}

std::string acmeCertPath(std::string_view domain) { return fmt::format("{}{}/fullchain.pem", kLive, domain); }
std::string acmeKeyPath(std::string_view domain) { return fmt::format("{}{}/privkey.pem", kLive, domain); }
std::string acmeRenewalPath(std::string_view domain) { return fmt::format("/etc/letsencrypt/renewal/{}.conf", domain); }
bool isAcmeCertPath(std::string_view path) { return path.starts_with(kLive); }

std::vector<std::string> certbotIssueCommand(std::string_view domain, const AcmeSettings &settings) {
  std::string directory = settings.directory.empty() ? std::string(kLetsEncryptDirectory) : settings.directory;
  // Nobody can answer certbot's questions here, so the terms of service and the mailing list are
  // settled by options.
  return {"certbot", "certonly", "--webroot", "-w", std::string(kAcmeWebroot), "--cert-name", std::string(domain), "-d",
          std::string(domain), "--non-interactive", "--agree-tos", "--no-eff-email",
          // Joined to their options: a value starting with "-" stays a value.
          "--email=" + settings.email, "--server=" + directory, "--deploy-hook", std::string(kDeployHook)};
}

// Asks for a new certificate even when the current one is far from expiring, which certbot would
// otherwise skip.
std::vector<std::string> certbotRenewCommand(std::string_view domain) {
  // Without a terminal certbot renew first sleeps for up to eight minutes.
  return {"certbot",
          "renew",
          "--cert-name",
          std::string(domain),
          "--force-renewal",
          "--non-interactive",
          "--no-random-sleep-on-renew"};
}

std::vector<std::string> certbotDeleteCommand(std::string_view domain) {
  return {"certbot", "delete", "--cert-name", std::string(domain), "--non-interactive"};
}

std::vector<std::string> certbotEnvironment(const std::vector<std::string> &base, const AcmeSettings &settings) {
  std::vector<std::string> env;
  // An inherited REQUESTS_CA_BUNDLE is dropped even when no bundle is set, so the panel's settings
  // alone decide, and the variable cannot appear twice.
  for (const auto &entry : base)
    if (!entry.starts_with("REQUESTS_CA_BUNDLE=")) env.push_back(entry);
  if (!settings.caBundle.empty()) env.push_back("REQUESTS_CA_BUNDLE=" + settings.caBundle);
  return env;
}

// With "^~" nginx prefers this location to any regular expression location that also matches.
// nginx appends the request path to the root, so a token is read from
// /var/www/acme/.well-known/acme-challenge/. The doubled braces are fmt's way of writing single
// ones.
std::string challengeLocation() {
  return fmt::format(
      "    location ^~ {} {{\n"
      "        root {};\n"
      "        default_type text/plain;\n"
      "    }}\n",
      kChallengePath, kAcmeWebroot);
}

bool hasChallengeLocation(std::string_view config) {
  for (auto line : linesOf(config)) {
    std::string_view c = code(line);
    if (c.starts_with("location") && c.find(kChallengePath) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> addChallengeLocation(std::string_view config) {
  // Makes the call repeatable: a second one returns the same text, so the caller sees no change.
  if (hasChallengeLocation(config)) return std::string(config);
  auto at = afterListen80(config);
  if (!at) return std::nullopt;
  return insertAt(config, *at, challengeLocation() + "\n");
}

std::optional<std::string> namedCertificate(std::string_view config) {
  for (auto line : linesOf(config))
    if (auto value = directive(line, "ssl_certificate")) return std::string(*value);
  return std::nullopt;
}

NamedTlsFiles namedTlsFiles(std::string_view config) {
  NamedTlsFiles files;
  for (auto line : linesOf(config)) {
    if (auto value = directive(line, "ssl_certificate")) files.certificates.emplace_back(*value);
    else if (auto key = directive(line, "ssl_certificate_key")) files.keys.emplace_back(*key);
  }
  return files;
}

std::optional<std::string> pointTlsAt(std::string_view config, std::string_view cert, std::string_view key) {
  // Without a certificate the block does not yet listen for TLS, so "listen 443 ssl;" goes in with
  // the two paths. With one, the listen lines stay and only the paths are replaced.
  if (!namedCertificate(config)) {
    auto at = afterListen80(config);
    if (!at) return std::nullopt;
    return insertAt(
        config, *at,
        fmt::format("    listen 443 ssl;\n    ssl_certificate {};\n    ssl_certificate_key {};\n\n", cert, key));
  }
  std::string out;
  for (auto line : linesOf(config)) {
    bool isCert = directive(line, "ssl_certificate").has_value();
    bool isKey = directive(line, "ssl_certificate_key").has_value();
    if (!isCert && !isKey) {
      out += line;
      continue;
    }
    // The new line keeps the old one's indentation but not a comment that stood behind the
    // directive.
    std::string_view indent = line.substr(0, line.find_first_not_of(" \t"));
    out += fmt::format("{}{} {};\n", indent, isCert ? "ssl_certificate" : "ssl_certificate_key", isCert ? cert : key);
  }
  return out;
}

bool hasHttpsRedirect(std::string_view config) {
  // Compares the trimmed line and not code(line), which would be empty because the mark is itself
  // a comment.
  for (auto line : linesOf(config))
    if (trimBlanks(line) == kRedirectMark) return true;
  return false;
}

// Swaps the site's first "listen 80;" for a marker comment and appends a separate server block
// that takes over port 80. If both blocks listened there under the same name, nginx would ignore
// one of them. The config is returned unchanged when the mark is already present.
std::expected<std::string, std::string> addHttpsRedirect(std::string_view config, std::string_view domain) {
  if (hasHttpsRedirect(config)) return std::string(config);
  if (!namedCertificate(config)) return std::unexpected("the site has no TLS certificate: enable SSL first");
  std::string serverName = fmt::format("server_name {};", domain);
  for (auto line : linesOf(config))
    if (auto names = directive(line, "server_name")) {
      serverName = fmt::format("server_name {};", *names);
      break;
    }
  std::string out;
  bool moved = false;
  for (auto line : linesOf(config)) {
    if (!moved && code(line) == kListen80) {
      std::string_view indent = line.substr(0, line.find_first_not_of(" \t"));
      out += fmt::format("{}{}\n", indent, kMovedListen);
      moved = true;
    } else {
      out += line;
    }
  }
  if (!moved) return std::unexpected("the site's server block has no \"listen 80;\" line");
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += fmt::format(
      "\n{}\n"
      "server {{\n"
      "    listen 80;\n"
      "    {}\n"
      "\n"
      "{}"
      "\n"
      "    location / {{\n"
      "        return 301 https://$host$request_uri;\n"
      "    }}\n"
      "}}",
      kRedirectMark, serverName, challengeLocation());
  return out;
}

// Drops everything from the redirect mark to the brace that closes its server block and turns the
// marker comment back into "listen 80;". Text without either marker keeps all its lines.
std::string removeHttpsRedirect(std::string_view config) {
  std::string out;
  bool inRedirect = false, restored = false;
  int depth = 0;
  for (auto line : linesOf(config)) {
    if (!inRedirect && trimBlanks(line) == kRedirectMark) {
      inRedirect = true;
      // The blank line written before the mark goes with it.
      if (out.ends_with("\n\n")) out.pop_back();
      continue;
    }
    if (inRedirect) {
      // For the block that addHttpsRedirect writes, the depth goes 1 at "server {", 2 and back to
      // 1 for each of the two locations, then 0 at the last brace.
      for (char c : code(line)) {
        if (c == '{') ++depth;
        if (c == '}') --depth;
      }
      // The line must also hold a closing brace: the depth is 0 before "server {" too, and a blank
      // or comment line there must not end the block.
      if (depth <= 0 && code(line).find('}') != std::string_view::npos) inRedirect = false;
      continue;
    }
    if (!restored && trimBlanks(line) == kMovedListen) {
      std::string_view indent = line.substr(0, line.find_first_not_of(" \t"));
      out += fmt::format("{}{}\n", indent, kListen80);
      restored = true;
      continue;
    }
    out += line;
  }
  // The file ends with the closing brace, as the panel writes it.
  while (out.ends_with("\n") && config.size() && config.back() != '\n') out.pop_back();
  return out;
}

// Looks first for the certificate authority's problem lines and falls back to the remaining output
// only when there are none.
std::string certbotFailureReason(std::string_view output) {
  std::vector<std::string_view> lines;
  forEachLine(output, [&](std::string_view line) { lines.push_back(line); });
  // The CA's problems: "  Domain: x", "  Type:   connection", "  Detail: ...".
  std::string problems;
  for (auto line : lines) {
    std::string_view t = trimBlanks(line);
    // Domain x, Type connection and Detail refused become "x: connection: refused"; the next
    // Domain line starts a new problem after "; ".
    for (std::string_view key : {"Domain:", "Type:", "Detail:"}) {
      if (!t.starts_with(key)) continue;
      std::string_view value = trimBlanks(t.substr(key.size()));
      if (key == "Domain:" && !problems.empty()) problems += "; ";
      else if (key != "Domain:" && !problems.empty()) problems += ": ";
      problems += value;
    }
  }
  if (!problems.empty()) return problems;
  // Anything else: the error lines, without certbot's pointers to its log and forum.
  std::string reason;
  for (auto line : lines) {
    std::string_view t = trimBlanks(line);
    // Progress messages, separators and pointers to the log say nothing about the cause, so only
    // the other lines are joined.
    if (t.empty() || t.starts_with("Saving debug log") || t.starts_with("Ask for help") ||
        t.starts_with("See the logfile") || t.starts_with("An unexpected error occurred") ||
        t.starts_with("Requesting a certificate") || t.starts_with("Renewing an existing") || t.starts_with("- - -") ||
        t.starts_with("Processing "))
      continue;
    if (!reason.empty()) reason += ' ';
    reason += t;
  }
  return reason.empty() ? "certbot gave no reason" : reason;
}

std::expected<CertificateInfo, std::string> parseCertificate(std::string_view pem) {
  // The BIO reads from `pem` directly without copying, so that text must stay in place while `bio`
  // is used. The length is given, so no closing NUL is needed.
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected("out of memory");
  // Reads the first certificate in the text; in certbot's fullchain.pem that is the site's own,
  // with the intermediates after it.
  std::unique_ptr<X509, Deleter<X509_free>> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected("not a PEM certificate");
  CertificateInfo info;
  // The name belongs to `cert` and must not be freed or used after it.
  X509_NAME *issuer = X509_get_issuer_name(cert.get());
  info.issuer = nameEntry(issuer, NID_organizationName);
  if (info.issuer.empty()) info.issuer = nameEntry(issuer, NID_commonName);
  if (info.issuer.empty()) {
    char buf[256];
    X509_NAME_oneline(issuer, buf, sizeof buf);
    info.issuer = buf;
  }
  info.selfSigned = X509_NAME_cmp(issuer, X509_get_subject_name(cert.get())) == 0;
  struct tm until {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &until) != 1) return std::unexpected("unreadable expiry");
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local time
  // zone.
  info.notAfter = static_cast<std::int64_t>(timegm(&until));
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  // A serial that cannot be converted stays empty and does not fail the whole read.
  if (serial) {
    char *hex = BN_bn2hex(serial.get());
    if (hex) {
      info.serial = hex;
      OPENSSL_free(hex);
    }
  }
  return info;
}

std::int64_t daysLeft(std::int64_t notAfter, std::int64_t now) {
  std::int64_t diff = notAfter - now;
  std::int64_t days = diff / 86400;
  // Division cuts towards zero, so one second past expiry would give 0; this makes it -1. Exactly
  // -86400 is already -1 and is left alone, and 86399 seconds remaining give 0.
  if (diff < 0 && diff % 86400 != 0) --days;
  return days;
}

}  // namespace vt
