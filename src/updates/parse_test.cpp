/*
 * Checks the apt listing parser and the security test against one captured listing and against
 * small hand-written lines. The listing test parses a fixture once, then checks totals and a few
 * packages looked up by name. The line test parses each row's text separately, so a failure points
 * to one input form. Both compare records through expectUpdate, while the security cases build
 * their records directly and bypass the parser.
 */
#include "updates/parse.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"

namespace {

std::string fixture(const std::string &name) { return vt::testing::fixture("updates", name); }

// Field order differs from PackageUpdate, which puts Current and New before Archive. All four are
// strings, so swapped values would still compile. A row that expects no package leaves these
// pointers null, so they must not be compared.
struct Want {
  const char *name, *archive, *version, *current;
};

// The optional name labels the table row in failure messages.
void expectUpdate(const vt::PackageUpdate &u, const Want &w, std::string_view name = {}) {
  EXPECT_EQ(u.Name, w.name) << name;
  EXPECT_EQ(u.Archive, w.archive) << name << " " << w.name;
  EXPECT_EQ(u.New, w.version) << name << " " << w.name;
  EXPECT_EQ(u.Current, w.current) << name << " " << w.name;
}

}  // namespace

TEST(ParseAptList, ReadsARealListing) {
  // Captured from `apt list --upgradable` on Debian 12 (167 packages after the header).
  auto list = vt::parseAptList(fixture("apt_list_upgradable.txt"));
  // Stops the test on a wrong size, since list[0] is read next.
  ASSERT_EQ(list.size(), 167u);
  EXPECT_EQ(list[0].Name, "appstream");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), vt::isSecurityUpdate), 118);
  struct Row {
    Want want;
    bool security;
  } rows[] = {
      {{"appstream", "oldstable", "0.16.1-2+b1", "0.16.1-2"}, false},
      {{"krb5-locales", "oldstable,oldstable-security", "1.20.1-2+deb12u5", "1.20.1-2+deb12u3"}, true},
      // Epochs stay in the version.
      {{"bsdutils", "oldstable-security", "1:2.38.1-5+deb12u4", "1:2.38.1-5+deb12u3"}, true},
  };
  for (const auto &row : rows) {
    auto found = std::find_if(list.begin(), list.end(), [&](const auto &u) { return u.Name == row.want.name; });
    // Must be fatal: the lines below dereference found.
    ASSERT_NE(found, list.end()) << row.want.name;
    expectUpdate(*found, row.want);
    EXPECT_EQ(vt::isSecurityUpdate(*found), row.security) << row.want.name;
  }
}

// Rejected rows fail at different steps of the parser: "/stable" has its slash at position 0,
// "[installed]" lacks the expected prefix, and "[upgradable from: ]" has its bracket at position
// 0. Text after the first closing bracket is ignored.
TEST(ParseAptList, ReadsEachLineOnItsOwnTerms) {
  struct Row {
    const char *name, *text;
    std::size_t count;
    Want want;
  } rows[] = {
      {"only the header", "Listing...\n", 0, {}},
      {"header with more after it", "Listing... Done\n", 0, {}},
      {"a note instead of a package",
       "N: There are 2 additional versions. Please use the '-a' switch to see them.\n",
       0,
       {}},
      {"no upgradable-from part", "vim/stable 2:9.0 amd64\n", 0, {}},
      {"an installed package", "vim/stable,now 2:9.0 amd64 [installed]\n", 0, {}},
      {"empty installed version", "vim/stable 2:9.0 amd64 [upgradable from: ]\n", 0, {}},
      {"no closing bracket", "vim/stable 2:9.0 amd64 [upgradable from: 2:8.2\n", 0, {}},
      {"no name", "/stable 1 amd64 [upgradable from: 0]\n", 0, {}},
      {"no slash", "vim stable 1 amd64 [upgradable from: 0]\n", 0, {}},
      {"plain line", "vim/stable 2:9.1 amd64 [upgradable from: 2:9.0]\n", 1, {"vim", "stable", "2:9.1", "2:9.0"}},
      {"indented, CRLF, tabs",
       "\t vim/stable\t2:9.1  amd64 \t[upgradable from: 2:9.0]\r\n",
       1,
       {"vim", "stable", "2:9.1", "2:9.0"}},
      {"text after the bracket", "vim/stable 2 amd64 [upgradable from: 1] extra\n", 1, {"vim", "stable", "2", "1"}},
      {"several archives",
       "tzdata/oldstable,oldstable-security 2026f all [upgradable from: 2025b]\n",
       1,
       {"tzdata", "oldstable,oldstable-security", "2026f", "2025b"}},
      {"no trailing line feed", "a/b 2 all [upgradable from: 1]", 1, {"a", "b", "2", "1"}},
  };
  for (const auto &row : rows) {
    auto list = vt::parseAptList(row.text);
    ASSERT_EQ(list.size(), row.count) << row.name;
    // Only rows with a count of 1 fill in want; list[0] exists because the size was asserted
    // above.
    if (row.count == 1) expectUpdate(list[0], row.want, row.name);
  }
}

// Updates are written as name, current, new, archive. "securityd" is false because a name needs
// the hyphen, as in "-security", while an archive matches on "security" alone.
TEST(IsSecurityUpdate, ArchiveOrName) {
  struct Case {
    vt::PackageUpdate update;
    bool security;
  } cases[] = {
      {{"openssl", "3.0.19", "3.0.22", "oldstable-security"}, true},
      {{"krb5", "1", "2", "oldstable,oldstable-security"}, true},
      {{"linux-security-tools", "1", "2", "stable"}, true},  // "-security" in the name
      {{"securityd", "1", "2", "stable"}, false},
      {{"curl", "1", "2", "stable-updates"}, false},
  };
  for (const auto &c : cases) EXPECT_EQ(vt::isSecurityUpdate(c.update), c.security) << c.update.Name;
}
