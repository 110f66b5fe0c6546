/*
 * Checks the nginx site code by its results: server block text, inserted TLS lines, input checks,
 * request decoding, the certificate command and hosts lines. The check functions return an
 * optional message, so EXPECT_FALSE means the input was accepted and EXPECT_TRUE that it was
 * refused. Whole server blocks are compared with fixture files, so a change of even one blank in
 * the output needs the same change there. The last test walks the status cache through the order
 * its callers must keep: take the generation, build the reply, then store it.
 */
#include "nginx/site.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"
#include "nginx/status_cache.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("nginx", name); }

// Domain and root are fixed, so two results can differ only through the SSL mode and the preset.
vt::NginxActionRequest site(std::string ssl, std::string preset) {
  vt::NginxActionRequest r;
  r.Domain = "a.test";
  r.Root = "/var/www/a";
  r.SSLMode = std::move(ssl);
  r.Preset = std::move(preset);
  return r;
}

}  // namespace

TEST(SiteConfig, IsTheServerBlockByteForByte) {
  EXPECT_EQ(vt::buildSiteConfig(site("none", "development")), fixture("a.test.none"));
  EXPECT_EQ(vt::buildSiteConfig(site("self", "production")), fixture("a.test.self"));
}

TEST(SiteConfig, EveryModeButNoneGetsTheTlsLinesAndOnlyProductionIsSmall) {
  // The preset must match exactly: "Production" and "production " both get 100M, and only
  // "production" gets 10M. An empty or unknown mode such as "bogus" still gets the TLS lines,
  // while "none" and "acme" do not.
  struct Row {
    const char *ssl, *preset, *bodySize;
    bool tls;
  } rows[] = {
      {"none", "production", "10M", false},   {"self", "development", "100M", true},
      {"custom", "Production", "100M", true}, {"", "", "100M", true},
      {"bogus", "production ", "100M", true}, {"acme", "production", "10M", false},
  };
  for (const auto &row : rows) {
    std::string text = vt::buildSiteConfig(site(row.ssl, row.preset));
    // The preset is written out as given, even when it is not recognised, so the trailing blank of
    // "production " must stand before the line break.
    EXPECT_NE(text.find(std::string("    # Preset: ") + row.preset + "\n"), std::string::npos) << row.preset;
    EXPECT_NE(text.find(std::string("    client_max_body_size ") + row.bodySize + ";\n"), std::string::npos)
        << row.preset;
    EXPECT_EQ(text.find("listen 443 ssl;") != std::string::npos, row.tls) << row.ssl;
    EXPECT_EQ(text.back(), '}');
    // The ending fixes the place of the TLS lines: they are the last ones before the closing
    // brace. Without them a nested block closes there instead.
    EXPECT_TRUE(text.ends_with(row.tls ? ".key;\n}" : "    }\n}")) << row.ssl;
  }
}

TEST(SiteConfig, TlsGoesAfterTheFirstListen80Only) {
  std::string none = vt::buildSiteConfig(site("none", "development"));
  auto updated = vt::insertTlsBlock(none, "a.test");
  ASSERT_TRUE(updated);
  // Inserting puts the lines behind the listen line, not at the end as buildSiteConfig does, so
  // this result has a fixture of its own.
  EXPECT_EQ(*updated, fixture("a.test.enabled"));

  // The insertion goes between "listen 80;" and its line break and ends with a break itself, which
  // leaves the empty line before the second, untouched listen.
  auto twice = vt::insertTlsBlock("listen 80;\nlisten 80;\n", "b.test");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice,
            "listen 80;\n    listen 443 ssl;\n    ssl_certificate /etc/ssl/certs/b.test.crt;\n"
            "    ssl_certificate_key /etc/ssl/private/b.test.key;\n\nlisten 80;\n");

  // The literal "listen 80;" is the anchor. Neither a listen with options nor an IPv6 one contains
  // it, so nothing is inserted and the result is empty.
  for (const char *config : {"server {\n    listen 80 default_server;\n}", "server {\n    listen [::]:80;\n}", ""})
    EXPECT_FALSE(vt::insertTlsBlock(config, "a.test")) << config;
}

TEST(SiteChecks, DomainRootAndPreset) {
  for (const char *ok : {"a.test", "my_site.conf", "EXAMPLE-1.com", "x"}) EXPECT_FALSE(vt::checkDomain(ok)) << ok;
  // The domain becomes a file name, as in /etc/ssl/certs/a.test.crt, so a slash could lead out of
  // the folder, and "ca-certificates" would name Debian's own certificate bundle.
  for (const char *bad :
       {"", ".hidden", "../x", "a/b", "a b", "a.test;", "ca-certificates", "ssl-cert-snakeoil", "default", "ü.test"})
    EXPECT_TRUE(vt::checkDomain(bad)) << bad;
  // The explicit length keeps the NUL inside the view; built from the bare literal it would end
  // there and be just "a".
  EXPECT_TRUE(vt::checkDomain(std::string_view("a\0b", 3)));
  // Host-name form: what /etc/hosts and command lines get.
  for (const std::string &ok : {std::string("a-b.test"), std::string(63, 'a')}) EXPECT_FALSE(vt::checkDomain(ok)) << ok;
  // A leading dash could be read as an option on a command line. No label between dots may be
  // empty or start or end with a dash. The 15 characters compared are exactly the prefix, and
  // value_or turns a wrongly accepted name into a failed comparison.
  for (const char *bad : {"--staging", "-x.test", "a.-b", "a-.test", "a..b", "a.test.", "a.-"})
    EXPECT_EQ(vt::checkDomain(bad).value_or("").substr(0, 15), "Invalid domain:") << bad;
  // One character past the longest label, the 63 accepted above.
  EXPECT_TRUE(vt::checkDomain(std::string(64, 'a') + ".test"));
  EXPECT_TRUE(vt::checkDomain(std::string(254, 'a')));
  EXPECT_NE(vt::checkDomain("../x")->find("domain"), std::string::npos);

  for (const char *ok : {"/var/www/html", "/", "/srv/a-b_c.d/public"}) EXPECT_FALSE(vt::checkRoot(ok)) << ok;
  // Blanks, semicolons, braces, quotes and '#' have a meaning in nginx's syntax, and a backslash
  // at the end would escape whatever follows the path.
  for (const char *bad : {"", "var/www", "/var/www html", "/a;b", "/a{", "/a}", "/a'", "/a\"", "/a\tb", "/a\x7f",
                          "/var/www/x\\", "/a#b", "/a\nb", "/a\vb"})
    EXPECT_TRUE(vt::checkRoot(bad)) << bad;
  EXPECT_NE(vt::checkRoot("rel")->find("root"), std::string::npos);

  EXPECT_FALSE(vt::checkPreset(""));
  EXPECT_FALSE(vt::checkPreset("production"));
  // A line break would end the "# Preset:" comment and make the rest of the preset a directive.
  EXPECT_TRUE(vt::checkPreset("a\nb"));
  EXPECT_TRUE(vt::checkPreset("a\rb"));
}

TEST(SiteRequest, DecodesKeysWithoutRegardToCase) {
  auto r = vt::parseNginxActionRequest(
      R"({"Action":"create","DOMAIN":"a.test","root":"/x","ssl_mode":"self","Preset":null,"extra":1,"key_content":"K"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Action, "create");
  EXPECT_EQ(r->Domain, "a.test");
  EXPECT_EQ(r->Root, "/x");
  EXPECT_EQ(r->SSLMode, "self");
  EXPECT_EQ(r->Preset, "");
  EXPECT_EQ(r->KeyContent, "K");
  // key_content was given, but only the content member sets this flag.
  EXPECT_FALSE(r->HasContent);
  // A deployment over an existing site replaces it unless told not to.
  EXPECT_TRUE(r->Overwrite);
  // Creating the root must be asked for, unlike overwriting.
  EXPECT_FALSE(r->CreateRoot);
  auto flags = vt::parseNginxActionRequest(R"({"Overwrite":false,"create_root":true})");
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->Overwrite);
  EXPECT_TRUE(flags->CreateRoot);
  EXPECT_TRUE(vt::parseNginxActionRequest(R"({"overwrite":null})")->Overwrite);
  EXPECT_TRUE(vt::parseNginxActionRequest(R"({"overwrite":true})")->Overwrite);
  // A flag given as text is refused, not taken as true.
  EXPECT_FALSE(vt::parseNginxActionRequest(R"({"overwrite":"false"})"));
  // A save tells an absent or null content from an empty one.
  EXPECT_TRUE(vt::parseNginxActionRequest(R"({"content":""})")->HasContent);
  EXPECT_FALSE(vt::parseNginxActionRequest(R"({"content":null})")->HasContent);
  EXPECT_EQ(vt::parseNginxActionRequest(R"({"ID":"123"})")->Id, "123");
  // One member of the wrong type refuses the whole request.
  EXPECT_FALSE(vt::parseNginxActionRequest(R"({"action":1})"));
  EXPECT_FALSE(vt::parseNginxActionRequest("not json"));
  EXPECT_FALSE(vt::parseNginxActionRequest("[]"));
}

TEST(CertCommand, HasTheFifteenArguments) {
  // The key and certificate paths are the ones insertTlsBlock writes, so both must change
  // together. -nodes leaves the key without a passphrase, which nginx would otherwise need at
  // start.
  auto args = vt::certCommand("a.test");
  std::vector<std::string> expected{"openssl", "req",
                                    "-x509",   "-nodes",
                                    "-days",   "365",
                                    "-newkey", "rsa:2048",
                                    "-keyout", "/etc/ssl/private/a.test.key",
                                    "-out",    "/etc/ssl/certs/a.test.crt",
                                    "-subj",   "/C=US/ST=Dev/L=Lab/O=Vantorel/CN=a.test",
                                    "-addext", "subjectAltName=DNS:a.test"};
  EXPECT_EQ(args, expected);
}

TEST(Hosts, ADomainCountsOnlyAsAWholeField) {
  // Commented lines count too, so "old.test" is found. The match is on whole fields and minds
  // case: "test", "local" and "LOCALHOST" are absent.
  std::string hosts = "127.0.0.1 localhost\r\n# 127.0.0.1 old.test\n10.0.0.1\tb.test\tc.test\n";
  for (const char *present : {"localhost", "old.test", "b.test", "c.test"})
    EXPECT_TRUE(vt::hostsListsDomain(hosts, present)) << present;
  for (const char *absent : {"a.test", "test", "local", "LOCALHOST"})
    EXPECT_FALSE(vt::hostsListsDomain(hosts, absent)) << absent;
  EXPECT_TRUE(vt::hostsListsDomain("127.0.0.1 a.test\r\n", "a.test"));  // CRLF line ends
  EXPECT_TRUE(vt::hostsListsDomain("1.2.3.4\va.test\f", "a.test"));

  EXPECT_EQ(vt::hostsAddition("", "a.test"), "127.0.0.1 a.test\n");
  EXPECT_EQ(vt::hostsAddition("127.0.0.1 localhost\n", "a.test"), "127.0.0.1 a.test\n");
  // Without the leading break the new entry would run on from "localhost" on the same line.
  EXPECT_EQ(vt::hostsAddition("127.0.0.1 localhost", "a.test"), "\n127.0.0.1 a.test\n");
}

TEST(NginxStatusCache, ARefreshOlderThanAClearIsNotStored) {
  vt::NginxStatusCache cache;
  EXPECT_FALSE(cache.get());
  auto before = cache.generation();
  cache.store("old", before);
  EXPECT_EQ(cache.get(), "old");

  // The generation is still 0 here and clear() makes it 1, so the store made with 0 is dropped,
  // while the one made with the current value is kept.
  auto started = cache.generation();  // a refresh begins ...
  cache.clear();                      // ... a save clears meanwhile ...
  cache.store("stale", started);      // ... and the refresh ends
  EXPECT_FALSE(cache.get());
  cache.store("fresh", cache.generation());
  EXPECT_EQ(cache.get(), "fresh");
}
