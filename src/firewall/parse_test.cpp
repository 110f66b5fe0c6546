/*
 * Checks the ufw, sshd and request parsers against fixture files and short literal texts, mostly
 * as tables with one row a case. Each table loop streams the row's name or input into its
 * expectations, so a failure tells which row broke. Rules are compared field by field through Want
 * and expectRule. The tests of allowsPort and ruleLetsPortIn take much of their input from the
 * parsers, so a parsing mistake can surface there as well.
 */
#include "firewall/parse.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("firewall", name); }

// The expected fields of one rule. Log and comment default to "", so a row that omits them still
// asserts that both are empty.
struct Want {
  long long id;
  const char *to, *action, *from, *log = "", *comment = "";
};

// Uses EXPECT throughout, so one wrong field does not hide the others. `w` needs its text pointers
// set: a Want made from {} holds null ones and must not come here.
void expectRule(const vt::UfwRule &r, const Want &w, std::string_view name = {}) {
  EXPECT_EQ(r.ID, w.id) << name;
  EXPECT_EQ(r.To, w.to) << name << " #" << r.ID;
  EXPECT_EQ(r.Action, w.action) << name << " #" << r.ID;
  EXPECT_EQ(r.From, w.from) << name << " #" << r.ID;
  EXPECT_EQ(r.Log, w.log) << name << " #" << r.ID;
  EXPECT_EQ(r.Comment, w.comment) << name << " #" << r.ID;
}

}  // namespace

TEST(ParseUfwStatus, ANumberedListingAsUfwPrintsIt) {
  // Captured from ufw 0.36.2: sources, a comment, IPv6 twins, an IPv6 source,
  // out, forward, reject and logging rules.
  auto status = vt::parseUfwStatus(fixture("status_active.txt"));
  EXPECT_TRUE(status.Enabled);
  // In listing order, since the loop pairs rules by position. Row 17 has "(v6)" in the middle of
  // its destination and row 12 an interface after its source, so both fields must survive with
  // several words.
  Want want[] = {
      {1, "6432/tcp", "ALLOW IN", "Anywhere"},
      {2, "22/tcp", "ALLOW IN", "10.0.0.0/8", "", "office net"},
      {3, "2222", "LIMIT IN", "Anywhere"},
      {4, "9999/udp", "DENY IN", "Anywhere"},
      {5, "80,443/tcp", "ALLOW IN", "Anywhere"},
      {6, "8080 on lo", "ALLOW IN", "Anywhere"},
      {7, "53/udp", "ALLOW OUT", "Anywhere"},
      {8, "6000:7000/tcp", "ALLOW IN", "Anywhere"},
      {9, "Anywhere", "REJECT IN", "192.168.1.5"},
      {10, "8443/tcp", "ALLOW IN", "Anywhere", "log"},
      {11, "22/tcp", "ALLOW IN", "Anywhere"},
      {12, "3000 on lo", "ALLOW FWD", "Anywhere on lo"},
      {13, "6432/tcp (v6)", "ALLOW IN", "Anywhere (v6)"},
      {14, "2222 (v6)", "LIMIT IN", "Anywhere (v6)"},
      {15, "9999/udp (v6)", "DENY IN", "Anywhere (v6)"},
      {16, "80,443/tcp (v6)", "ALLOW IN", "Anywhere (v6)"},
      {17, "8080 (v6) on lo", "ALLOW IN", "Anywhere (v6)"},
      {18, "25/tcp", "ALLOW IN", "2001:db8::/32"},
      {19, "53/udp (v6)", "ALLOW OUT", "Anywhere (v6)"},
      {20, "6000:7000/tcp (v6)", "ALLOW IN", "Anywhere (v6)"},
      {21, "8443/tcp (v6)", "ALLOW IN", "Anywhere (v6)", "log"},
      {22, "22/tcp (v6)", "ALLOW IN", "Anywhere (v6)"},
      {23, "3000 (v6) on lo", "ALLOW FWD", "Anywhere (v6) on lo"},
  };
  // Must be an ASSERT: with fewer rules than expected the loop below would index past the end of
  // status.Rules.
  ASSERT_EQ(status.Rules.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) expectRule(status.Rules[i], want[i]);
}

TEST(ParseUfwStatus, EnabledComesFromTheStatusLine) {
  // Only a line beginning with "Status:" may decide: the word "inactive" in a rule's comment
  // changes nothing, and a warning ahead of the status line is passed over. Empty output pins the
  // default, enabled with no rules.
  struct Row {
    const char *name;
    std::string text;
    bool enabled;
    std::size_t rules;
  } rows[] = {
      {"inactive", fixture("status_inactive.txt"), false, 0},
      {"inactive, with rules added", fixture("status_inactive_with_rules.txt"), false, 0},
      {"active, no rules", fixture("status_active_empty.txt"), true, 0},
      {"a comment saying inactive", "Status: active\n\n[ 1] 22 ALLOW IN Anywhere # inactive\n", true, 1},
      {"rule lines under an inactive status are not rules", "Status: inactive\n[ 1] 22 ALLOW IN Anywhere\n", false, 0},
      {"no output at all (ufw could not run)", "", true, 0},
      {"a warning before the status", "WARN: something\nStatus: active\n[ 1] 22 ALLOW IN Anywhere\n", true, 1},
  };
  for (const auto &row : rows) {
    auto status = vt::parseUfwStatus(row.text);
    EXPECT_EQ(status.Enabled, row.enabled) << row.name;
    EXPECT_EQ(status.Rules.size(), row.rules) << row.name;
  }
}

TEST(ParseUfwStatus, RuleLinesOnTheirOwnTerms) {
  // `count` is 0 or 1, and `want` is read only when it is 1. The "[x]" row shows that an
  // unreadable number costs the ID, which becomes 0, but not the rule. The rows with several "#"
  // or with action words in a comment pin that the first action and the first " # " win.
  struct Row {
    const char *name, *line;
    std::size_t count;
    Want want;
  } rows[] = {
      {"a source is the source, never Anywhere", "[ 1] 22 ALLOW IN 10.0.0.1\n", 1, {1, "22", "ALLOW IN", "10.0.0.1"}},
      {"an IPv6 rule keeps its action",
       "[12] 22/tcp (v6) ALLOW IN Anywhere (v6)\n",
       1,
       {12, "22/tcp (v6)", "ALLOW IN", "Anywhere (v6)"}},
      {"a source with a port",
       "[ 2] 80/tcp  DENY IN  10.1.2.3 1234/udp   # a # b\n",
       1,
       {2, "80/tcp", "DENY IN", "10.1.2.3 1234/udp", "", "a # b"}},
      {"log-all and a comment",
       "[ 3] 25  ALLOW OUT  Anywhere  (out) (log-all) # mail\n",
       1,
       {3, "25", "ALLOW OUT", "Anywhere", "log-all", "mail"}},
      {"a comment with an action's words",
       "[ 5] 22 ALLOW IN Anywhere # DENY IN from here\n",
       1,
       {5, "22", "ALLOW IN", "Anywhere", "", "DENY IN from here"}},
      {"an application profile",
       "[ 6] Nginx Full               ALLOW IN    Anywhere\n",
       1,
       {6, "Nginx Full", "ALLOW IN", "Anywhere"}},
      {"a number that does not read", "[x] 22 ALLOW IN Anywhere\n", 1, {0, "22", "ALLOW IN", "Anywhere"}},
      {"no direction: not a rule", "[ 4] 22 ALLOW Anywhere\n", 0, {}},
      {"one word", "[ 4] 22\n", 0, {}},
      {"no closing bracket", "[ 4 22 ALLOW IN Anywhere\n", 0, {}},
      {"indented: not a rule line", " [ 1] 22 ALLOW IN Anywhere\n", 0, {}},
      {"headings and dashes", "     To    Action   From\n     --    ------   ----\n", 0, {}},
  };
  for (const auto &row : rows) {
    // Rules are handed over only when enabled, so each line gets an active status in front of it.
    auto status = vt::parseUfwStatus(std::string("Status: active\n") + row.line);
    ASSERT_EQ(status.Rules.size(), row.count) << row.name;
    // Rows that expect no rule have neither a Rules[0] nor a filled Want to compare.
    if (row.count == 1) expectRule(status.Rules[0], row.want, row.name);
  }
}

TEST(AllowsPort, WhichAddedRulesLetThePanelIn) {
  auto added = vt::parseUfwAdded(fixture("added.txt"));
  // Stops the test on a wrong count, before added[0] is read.
  ASSERT_EQ(added.size(), 6u);
  EXPECT_EQ(added[0], "allow 6432/tcp");
  // 643 is here because it is the beginning of 6432: ports must match whole, not as a prefix.
  struct Row {
    const char *port;
    bool allowed;
  } rows[] = {
      {"6432", true},   // allow 6432/tcp
      {"22", true},     // allow from a network, tcp
      {"2222", true},   // limit, any protocol
      {"9999", false},  // deny, udp
      {"443", true},    // a port list
      {"8080", true},   // in on an interface
      {"8443", false}, {"643", false},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::allowsPort(added, row.port), row.allowed) << row.port;

  // Literal rules for the forms one by one. "6000:7000/tcp" holds 6432 by range; "route allow
  // 6432" fails on its first word; "allow OpenSSH" is a profile name, which equals no port number;
  // "proto udp" rules out the long form that does name the port.
  struct Rule {
    const char *rule, *port;
    bool allowed;
  } rules[] = {
      {"allow 6432", "6432", true},          {"allow 6432/udp", "6432", false},
      {"allow 6000:7000/tcp", "6432", true}, {"allow out 6432/tcp", "6432", false},
      {"deny 6432/tcp", "6432", false},      {"reject 6432", "6432", false},
      {"allow in 6432/tcp", "6432", true},   {"allow to any port 6432 proto udp", "6432", false},
      {"allow OpenSSH", "6432", false},      {"route allow 6432", "6432", false},
  };
  for (const auto &r : rules) EXPECT_EQ(vt::allowsPort({r.rule}, r.port), r.allowed) << r.rule;
  // With no rules added ufw prints a heading and "(None)"; neither starts with "ufw ", so the list
  // is empty and nothing is allowed.
  EXPECT_FALSE(
      vt::allowsPort(vt::parseUfwAdded("Added user rules (see 'ufw status' for running firewall):\n(None)\n"), "6432"));
}

TEST(RuleLetsPortIn, WhichListedRulesKeepAPortReachable) {
  // All rows are asked about port 6432. "64320/tcp" contains those digits yet is another port, and
  // "6432 on lo" and "Nginx Full" fail because their destinations hold a blank.
  struct Row {
    const char *line;
    bool in;
  } rows[] = {
      {"[ 1] 6432/tcp ALLOW IN Anywhere", true},         {"[ 2] 6432/tcp (v6) ALLOW IN Anywhere (v6)", true},
      {"[ 3] 6432 ALLOW IN 10.0.0.0/8", true},  // from one network only: still the way in from there
      {"[ 4] 6000:7000/tcp LIMIT IN Anywhere", true},    {"[ 5] 80,443,6432/tcp ALLOW IN Anywhere", true},
      {"[ 6] 6432/udp ALLOW IN Anywhere", false},        {"[ 7] 6432/tcp DENY IN Anywhere", false},
      {"[ 8] 6432/tcp ALLOW OUT Anywhere (out)", false}, {"[ 9] 64320/tcp ALLOW IN Anywhere", false},
      {"[10] 6432 on lo ALLOW IN Anywhere", false},      {"[11] Nginx Full ALLOW IN Anywhere", false},
  };
  for (const auto &row : rows) {
    auto status = vt::parseUfwStatus(std::string("Status: active\n") + row.line + "\n");
    // Each line has to parse into a rule, the refused ones too; otherwise a false could come from
    // a line that was never read.
    ASSERT_EQ(status.Rules.size(), 1u) << row.line;
    EXPECT_EQ(vt::ruleLetsPortIn(status.Rules[0], "6432"), row.in) << row.line;
  }
}

TEST(ParseFirewallRequest, DecodesOrSaysWhy) {
  // Mixed-case keys must be found, and the unknown "x" must not matter even though it holds an
  // array.
  auto r = vt::parseFirewallRequest(R"({"Action":"delete","ID":3,"port":"","x":[1]})");
  // Has to stop the test on failure, as the lines below dereference the result.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Action, "delete");
  EXPECT_EQ(r->ID, 3);
  // The first two are broken JSON and "[]" is no object; the rest give a member the wrong type. A
  // port must be a string, so 8080 without quotes is an error, and an id must be a whole number.
  for (const char *bad : {"", "{", "[]", R"({"id":"3"})", R"({"id":1.5})", R"({"port":8080})", R"({"action":true})"})
    EXPECT_FALSE(vt::parseFirewallRequest(bad).has_value()) << bad;
}

TEST(IsValidUfwPort, WhatUfwsShortFormTakes) {
  const std::string services = fixture("services.txt");
  // The refused rows each break one rule: "08080" a leading zero, "7000:6000/tcp" the order of a
  // range, "80,/tcp" an empty item, "6000:7000" the missing protocol. "ssh/udp" has a known name
  // under a protocol the fixture does not list for it, and a trailing newline spoils both a
  // protocol and a name.
  struct Row {
    const char *port;
    bool valid;
  } rows[] = {
      {"8080", true},
      {"1", true},
      {"65535", true},
      {"8080/tcp", true},
      {"53/udp", true},
      {"6000:7000/tcp", true},
      {"80,443/tcp", true},
      {"80,6000:7000/udp", true},
      {"ssh", true},
      {"ssh/tcp", true},
      {"http", true},
      {"www", true},  // an alias
      {"domain/udp", true},
      {"abc", false},
      {"70000", false},
      {"0", false},
      {"65536", false},
      {"-1", false},
      {"08080", false},
      {"6000:7000", false},
      {"80,443", false},
      {"7000:6000/tcp", false},
      {"80/sctp", false},
      {"80/", false},
      {"/tcp", false},
      {"", false},
      {"ssh/udp", false},
      {"tcp", false},
      {"--rootdir=/tmp", false},
      {"80 443", false},
      {"80,/tcp", false},
      {"http/tcp/tcp", false},
      {"22/tcp\n", false},
      {"ssh\n", false},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::isValidUfwPort(row.port, services), row.valid) << row.port;
  // The length is given because a view built from the bare literal would end at the NUL and hold
  // just "ssh", which is valid.
  EXPECT_FALSE(vt::isValidUfwPort(std::string_view("ssh\0x", 5), services));
  EXPECT_FALSE(vt::isValidUfwPort("ssh", "")) << "no /etc/services: no names";
}

TEST(SshPorts, FromSshdTOrTheConfigFile) {
  using V = std::vector<std::string>;
  // The order counts as well: 2222 comes first because the output names it first.
  EXPECT_EQ(vt::sshPortsFromSshdT(fixture("sshd_T.txt")), (V{"2222", "22"}));
  // No default of 22 here, unlike the config rows below.
  EXPECT_EQ(vt::sshPortsFromSshdT(""), V{});
  // A commented Port line does not count, so 22 stands in, as it does when "ssh" and 99999 are
  // both thrown out. The repeated 2222 appears once, and "::1" adds nothing since it has no port
  // of its own.
  struct Row {
    const char *name, *config;
    V ports;
  } rows[] = {
      {"no Port line", "# Port 2200\nPermitRootLogin no\n", {"22"}},
      {"an empty file", "", {"22"}},
      {"two ports, any case, with =", "port 2222\n  PORT=2200\nPort 2222\n", {"2222", "2200"}},
      {"a listen address with its own port",
       "Port 22\nListenAddress 10.0.0.1:2022\nListenAddress [::1]:2023\nListenAddress ::1\n",
       {"22", "2022", "2023"}},
      {"a Port that is no port", "Port ssh\nPort 99999\n", {"22"}},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::sshPortsFromConfig(row.config), row.ports) << row.name;
}
