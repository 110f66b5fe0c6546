#include "firewall/parse.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("firewall", name); }

struct Want {
  long long id;
  const char *to, *action, *from;
};

void expectRules(const vt::UfwStatus &status, std::initializer_list<Want> want) {
  ASSERT_EQ(status.Rules.size(), want.size());
  std::size_t i = 0;
  for (const auto &w : want) {
    const auto &r = status.Rules[i++];
    EXPECT_EQ(r.ID, w.id);
    EXPECT_EQ(r.To, w.to) << r.ID;
    EXPECT_EQ(r.Action, w.action) << r.ID;
    EXPECT_EQ(r.From, w.from) << r.ID;
  }
}

}  // namespace

TEST(ParseUfwStatus, ANumberedListingAsUfwPrintsIt) {
  auto status = vt::parseUfwStatus(fixture("status_active.txt"));
  EXPECT_TRUE(status.Enabled);
  // Word positions after the number: to, action, and the fifth as from. A
  // comment (here one that says "inactive") is not part of the rule.
  expectRules(status, {
                          {1, "6432/tcp", "ALLOW", "Anywhere"},
                          {2, "22/tcp", "ALLOW", "Anywhere"},
                          {3, "2222", "LIMIT", "Anywhere"},
                          {4, "9999/udp", "DENY", "Anywhere"},
                          {5, "80,443/tcp", "ALLOW", "Anywhere"},
                          {6, "8080", "on", "IN"},
                          {7, "6432/tcp", "(v6)", "Anywhere"},
                          {8, "2222", "(v6)", "Anywhere"},
                          {9, "9999/udp", "(v6)", "Anywhere"},
                          {10, "80,443/tcp", "(v6)", "Anywhere"},
                          {11, "8080", "(v6)", "ALLOW"},
                      });
}

TEST(ParseUfwStatus, EnabledComesFromTheStatusLine) {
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
  struct Row {
    const char *name, *line;
    std::size_t count;
    Want want;
  } rows[] = {
      {"four words: from is Anywhere whatever the source says", "[ 1] 22 ALLOW IN 10.0.0.1\n", 1, {1, "22", "ALLOW", "Anywhere"}},
      {"six words: action second, from fifth", "[12] 22/tcp (v6) ALLOW IN Anywhere (v6)\n", 1, {12, "22/tcp", "(v6)", "Anywhere"}},
      {"five words", "[3] a b c d e\n", 1, {3, "a", "b", "e"}},
      {"two words", "[ 4] 22 ALLOW\n", 1, {4, "22", "ALLOW", "Anywhere"}},
      {"one word", "[ 4] 22\n", 0, {}},
      {"no closing bracket", "[ 4 22 ALLOW IN Anywhere\n", 0, {}},
      {"a number that does not read", "[x] 22 ALLOW\n", 1, {0, "22", "ALLOW", "Anywhere"}},
      {"indented: not a rule line", " [ 1] 22 ALLOW IN Anywhere\n", 0, {}},
      {"headings and dashes", "     To    Action   From\n     --    ------   ----\n", 0, {}},
  };
  for (const auto &row : rows) {
    auto status = vt::parseUfwStatus(std::string("Status: active\n") + row.line);
    ASSERT_EQ(status.Rules.size(), row.count) << row.name;
    if (row.count == 0) continue;
    const auto &r = status.Rules[0];
    EXPECT_EQ(r.ID, row.want.id) << row.name;
    EXPECT_EQ(r.To, row.want.to) << row.name;
    EXPECT_EQ(r.Action, row.want.action) << row.name;
    EXPECT_EQ(r.From, row.want.from) << row.name;
  }
}

TEST(AllowsPort, WhichAddedRulesLetThePanelIn) {
  auto added = vt::parseUfwAdded(fixture("added.txt"));
  ASSERT_EQ(added.size(), 6u);
  EXPECT_EQ(added[0], "allow 6432/tcp");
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
      {"8443", false},
      {"643", false},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::allowsPort(added, row.port), row.allowed) << row.port;

  struct Rule {
    const char *rule, *port;
    bool allowed;
  } rules[] = {
      {"allow 6432", "6432", true},
      {"allow 6432/udp", "6432", false},
      {"allow 6000:7000/tcp", "6432", true},
      {"allow out 6432/tcp", "6432", false},
      {"deny 6432/tcp", "6432", false},
      {"reject 6432", "6432", false},
      {"allow in 6432/tcp", "6432", true},
      {"allow to any port 6432 proto udp", "6432", false},
      {"allow OpenSSH", "6432", false},
      {"route allow 6432", "6432", false},
  };
  for (const auto &r : rules) EXPECT_EQ(vt::allowsPort({r.rule}, r.port), r.allowed) << r.rule;
  EXPECT_FALSE(vt::allowsPort(vt::parseUfwAdded("Added user rules (see 'ufw status' for running firewall):\n(None)\n"), "6432"));
}

TEST(ParseFirewallRequest, DecodesOrSaysWhy) {
  auto r = vt::parseFirewallRequest(R"({"Action":"delete","ID":3,"port":"","x":[1]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Action, "delete");
  EXPECT_EQ(r->ID, 3);
  for (const char *bad : {"", "{", "[]", R"({"id":"3"})", R"({"id":1.5})", R"({"port":8080})", R"({"action":true})"})
    EXPECT_FALSE(vt::parseFirewallRequest(bad).has_value()) << bad;
}
