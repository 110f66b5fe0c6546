/*
 * Checks the text that the ACME helpers produce and read: certbot's arguments and environment,
 * edits to a site's nginx configuration, the reason picked out of certbot's output, and the facts
 * in a certificate. The tests hand in strings and compare what comes back. The configuration tests
 * build on each other's steps: a generated HTTP site gets its TLS lines, and that result is what
 * the redirect is added to and removed from. Whole expected sites are fixtures, so a change to the
 * site template or to an edit's spacing has to be made there too.
 */
#include "nginx/acme.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/base/duration.h"
#include "core/panel/test_support.h"
#include "nginx/site.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("nginx", name); }

// In "acme" mode the built site has the challenge location but names no certificate yet, which
// makes it the starting point for the edits below.
std::string httpSite() {
  vt::NginxActionRequest r;
  r.Domain = "a.test";
  r.Root = "/var/www/a";
  r.SSLMode = "acme";
  r.Preset = "development";
  return vt::buildSiteConfig(r);
}

}  // namespace

TEST(Certbot, CommandLines) {
  vt::AcmeSettings settings{"admin@example.org", "", ""};
  // The arguments are compared one by one, so their order counts, and the deploy hook is a single
  // argument despite its spaces. An empty directory setting falls back to Let's Encrypt's
  // production server.
  EXPECT_EQ(vt::certbotIssueCommand("a.test", settings),
            (std::vector<std::string>{
                "certbot", "certonly", "--webroot", "-w", "/var/www/acme", "--cert-name", "a.test", "-d", "a.test",
                "--non-interactive", "--agree-tos", "--no-eff-email", "--email=admin@example.org",
                "--server=https://acme-v02.api.letsencrypt.org/directory", "--deploy-hook", "systemctl reload nginx"}));
  settings.directory = "https://127.0.0.1:14000/dir";
  // Index 13 is the --server argument, counting "certbot" as 0; an argument added before it shifts
  // the index.
  EXPECT_EQ(vt::certbotIssueCommand("a.test", settings)[13], "--server=https://127.0.0.1:14000/dir");
  // Without --force-renewal certbot skips a certificate that is not yet close to expiry, and
  // without --no-random-sleep-on-renew a run with no terminal may wait for minutes first.
  EXPECT_EQ(vt::certbotRenewCommand("a.test"),
            (std::vector<std::string>{"certbot", "renew", "--cert-name", "a.test", "--force-renewal",
                                      "--non-interactive", "--no-random-sleep-on-renew"}));
  EXPECT_EQ(vt::acmeCertPath("a.test"), "/etc/letsencrypt/live/a.test/fullchain.pem");
  EXPECT_EQ(vt::acmeKeyPath("a.test"), "/etc/letsencrypt/live/a.test/privkey.pem");

  // The CA bundle reaches certbot's HTTP library, replacing one the server had.
  std::vector<std::string> base{"PATH=/usr/bin", "REQUESTS_CA_BUNDLE=/old.pem"};
  EXPECT_EQ(vt::certbotEnvironment(base, {"a@b", "", "/run/ca.pem"}),
            (std::vector<std::string>{"PATH=/usr/bin", "REQUESTS_CA_BUNDLE=/run/ca.pem"}));
  // With no bundle set, the inherited variable is dropped rather than passed on.
  EXPECT_EQ(vt::certbotEnvironment(base, {"a@b", "", ""}), (std::vector<std::string>{"PATH=/usr/bin"}));

  EXPECT_TRUE(vt::acmeSettingsProblem({"", "", ""}));
  EXPECT_NE(vt::acmeSettingsProblem({"", "", ""})->find("\"acme_email\""), std::string::npos);
  // An empty CA bundle is no problem; the e-mail address is what the settings above lacked.
  EXPECT_FALSE(vt::acmeSettingsProblem(settings));
}

TEST(Certbot, ConfigSettingsAreRead) {
  vt::Config c =
      vt::parseConfig(R"({"acme_email":"a@b.c","acme_directory":"https://x/dir","acme_ca_bundle":"/ca.pem"})");
  EXPECT_EQ(c.AcmeEmail, "a@b.c");
  EXPECT_EQ(c.AcmeDirectory, "https://x/dir");
  EXPECT_EQ(c.AcmeCABundle, "/ca.pem");
}

TEST(AcmeConfig, ChallengeLocationAndTlsLines) {
  std::string site = httpSite();
  EXPECT_TRUE(vt::hasChallengeLocation(site));
  EXPECT_FALSE(vt::namedCertificate(site));
  // Unchanged text matters to editSiteConfig, which then writes nothing and skips nginx -t.
  EXPECT_EQ(*vt::addChallengeLocation(site), site);  // already there

  // An older site gets the location after its "listen 80;".
  std::string old = "server {\n    listen 80;\n    server_name o.test;\n}";
  auto added = vt::addChallengeLocation(old);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added,
            "server {\n    listen 80;\n    location ^~ /.well-known/acme-challenge/ {\n"
            "        root /var/www/acme;\n        default_type text/plain;\n    }\n\n"
            "    server_name o.test;\n}");
  // "listen 8080;" must not pass for "listen 80;", and with no such line to insert after, the edit
  // fails.
  EXPECT_FALSE(vt::addChallengeLocation("server {\n    listen 8080;\n}"));
  // A commented-out location does not count.
  EXPECT_FALSE(vt::hasChallengeLocation("# location ^~ /.well-known/acme-challenge/ {}\n"));

  // No TLS yet: the lines go after "listen 80;", naming certbot's files.
  auto tls = vt::pointTlsAt(site, vt::acmeCertPath("a.test"), vt::acmeKeyPath("a.test"));
  ASSERT_TRUE(tls);
  EXPECT_EQ(*tls, fixture("a.test.acme"));
  EXPECT_EQ(vt::namedCertificate(*tls), "/etc/letsencrypt/live/a.test/fullchain.pem");

  // A self-signed site is pointed at the new files where its lines stand.
  vt::NginxActionRequest self;
  self.Domain = "a.test", self.Root = "/var/www/a", self.SSLMode = "self", self.Preset = "development";
  std::string selfSite = vt::buildSiteConfig(self);
  auto moved = vt::pointTlsAt(selfSite, "/c.pem", "/k.pem");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->find("    ssl_certificate /c.pem;\n    ssl_certificate_key /k.pem;\n}"), std::string::npos);
  EXPECT_EQ(moved->find("/etc/ssl/"), std::string::npos);
  // Only the two paths may differ: 25 + 27 = 52 characters go and 6 + 6 = 12 come, so the text is
  // exactly 40 shorter. A duplicated or lost line would show here.
  EXPECT_EQ(moved->size(), selfSite.size() -
                               std::string("/etc/ssl/certs/a.test.crt/etc/ssl/private/a.test.key").size() +
                               std::string("/c.pem/k.pem").size());
  // The key directive begins with the same word as ssl_certificate, so a bare prefix match would
  // wrongly return /k.pem.
  EXPECT_FALSE(vt::namedCertificate("    # ssl_certificate /x.pem;\n    ssl_certificate_key /k.pem;\n"));
}

TEST(AcmeConfig, EveryCertificateAndKeyASiteNames) {
  // Two server blocks, a commented-out line, a trailing comment and a
  // directive whose name only begins like ssl_certificate.
  auto files = vt::namedTlsFiles(
      "server {\n  ssl_certificate /a/cert.pem; # the first\n  ssl_certificate_key /a/key.pem;\n"
      "  # ssl_certificate /old.pem;\n  ssl_certificate_by_lua_block x;\n}\n"
      "server {\n\tssl_certificate\t\"/b/cert.pem\";\n  ssl_certificate_key /b/key.pem;\n}\n");
  // A quoted path comes back with its quotes, in the order of the file; code that opens it must
  // strip them first.
  EXPECT_EQ(files.certificates, (std::vector<std::string>{"/a/cert.pem", "\"/b/cert.pem\""}));
  EXPECT_EQ(files.keys, (std::vector<std::string>{"/a/key.pem", "/b/key.pem"}));
}

TEST(AcmeConfig, HttpsRedirectRoundTrip) {
  std::string site = httpSite();
  // A redirect here would send visitors to an HTTPS address the site does not serve.
  EXPECT_FALSE(vt::addHttpsRedirect(site, "a.test"));  // no TLS
  std::string tls = *vt::pointTlsAt(site, vt::acmeCertPath("a.test"), vt::acmeKeyPath("a.test"));
  auto on = vt::addHttpsRedirect(tls, "a.test");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, fixture("a.test.redirect"));
  EXPECT_TRUE(vt::hasHttpsRedirect(*on));
  EXPECT_FALSE(vt::hasHttpsRedirect(tls));
  EXPECT_EQ(*vt::addHttpsRedirect(*on, "a.test"), *on);  // once only
  // Removal restores the earlier text byte for byte, so switching the redirect on and off leaves
  // no trace in the file.
  EXPECT_EQ(vt::removeHttpsRedirect(*on), tls);
  EXPECT_EQ(vt::removeHttpsRedirect(tls), tls);
}

TEST(Certbot, FailureReasonInItsOwnWords) {
  EXPECT_EQ(vt::certbotFailureReason(fixture("certbot-challenge-failed.txt")),
            "bad.test: connection: Get \"http://bad.test:80/.well-known/acme-challenge/"
            "_TXwlo3cd2NdQhJQdfyOHMYrNlElXVc_Y7c3lN4Drc8\": dial tcp 192.0.2.1:80: connect: network is unreachable");
  // The reason is the line after "An unexpected error occurred:"; the debug log notice and the
  // closing help text are left out.
  EXPECT_EQ(vt::certbotFailureReason("Saving debug log to /var/log/letsencrypt/letsencrypt.log\n"
                                     "An unexpected error occurred:\n"
                                     "requests.exceptions.SSLError: certificate verify failed\n"
                                     "Ask for help or search for solutions at https://community.letsencrypt.org.\n"),
            "requests.exceptions.SSLError: certificate verify failed");
  EXPECT_EQ(vt::certbotFailureReason(""), "certbot gave no reason");
}

TEST(Certificate, IssuerExpiryAndDays) {
  auto self = vt::parseCertificate(fixture("self-signed.pem"));
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(self->selfSigned);
  EXPECT_EQ(self->issuer, "Vantorel");
  EXPECT_EQ(vt::rfc3339(self->notAfter), "2036-12-13T18:45:26Z");
  EXPECT_FALSE(self->serial.empty());
  EXPECT_FALSE(vt::parseCertificate("not a certificate"));

  EXPECT_EQ(vt::daysLeft(86400 * 10, 0), 10);
  // Days are rounded down: 863999 seconds is one short of ten days and gives 9.
  EXPECT_EQ(vt::daysLeft(86400 * 10 - 1, 0), 9);
  // One second past expiry gives -1. Plain integer division would truncate to 0 and make an
  // expired certificate look as if it ended today.
  EXPECT_EQ(vt::daysLeft(0, 1), -1);
}
