/*
 * Checks how config.json text becomes a Config, what the built-in defaults hold, and how whole
 * files are read. The parsing tests feed short JSON texts to parseConfig and compare single
 * fields, mostly to pin down what happens to members of the wrong type. The file test works on a
 * temporary directory and on /proc, so it needs Linux.
 */
#include "core/base/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

// parseConfig starts from an empty Config, not from defaultConfig(), so "{}" yields no packages
// and no repository.
TEST(ParseConfig, TakesNoDefaultsAndSkipsWrongTypes) {
  vt::Config empty = vt::parseConfig("{}");
  EXPECT_TRUE(empty.Packages.empty());
  EXPECT_EQ(empty.RepoURL, "");
  EXPECT_EQ(empty.Port, "");

  vt::Config notJson = vt::parseConfig("port: 8080");
  EXPECT_EQ(notJson.Port, "");
  EXPECT_TRUE(notJson.Packages.empty());

  // The odd spellings are deliberate input: WEB_PASSWORD and Run_As_User must still be matched,
  // whatever their case.
  vt::Config mixed = vt::parseConfig(R"({
    "port": 8080, "WEB_PASSWORD": "pw", "Run_As_User": "$SESSION", "repo_url": null,
    "packages": [{"name": "htop", "default": "yes", "tags": ["dev", 3], "Group": "Tools"}, 7],
    "real_user": "mallory"})");
  EXPECT_EQ(mixed.Port, "");  // a number where text belongs is skipped
  EXPECT_EQ(mixed.WebPassword, "pw");
  EXPECT_EQ(mixed.RunAsUser, "$SESSION");
  EXPECT_EQ(mixed.RepoURL, "");
  // The bare 7 still counts as a package, one with all its fields left empty.
  ASSERT_EQ(mixed.Packages.size(), 2u);
  EXPECT_EQ(mixed.Packages[0].Name, "htop");
  EXPECT_FALSE(mixed.Packages[0].Default);
  EXPECT_EQ(mixed.Packages[0].Group, "Tools");
  // A tag that is not text becomes an empty string and keeps its place, unlike in admin_groups,
  // where it is dropped.
  EXPECT_EQ(mixed.Packages[0].Tags, (std::vector<std::string>{"dev", ""}));
  EXPECT_EQ(mixed.Packages[1].Name, "");
}

TEST(ParseConfig, TrustedProxiesDefaultToNone) {
  using List = std::vector<std::string>;
  EXPECT_EQ(vt::parseConfig("{}").TrustedProxies, List{});
  EXPECT_EQ(vt::defaultConfig().TrustedProxies, List{});
  EXPECT_EQ(vt::parseConfig(R"({"trusted_proxies": ["127.0.0.0/8", "::1"]})").TrustedProxies,
            (List{"127.0.0.0/8", "::1"}));
  EXPECT_EQ(vt::parseConfig(R"({"trusted_proxies": []})").TrustedProxies, List{});
  // The 7 is dropped and its neighbours keep their order.
  EXPECT_EQ(vt::parseConfig(R"({"trusted_proxies": ["10.0.0.0/8", 7, "::1"]})").TrustedProxies,
            (List{"10.0.0.0/8", "::1"}));
  // A single address given as plain text is not taken as a list of one.
  EXPECT_EQ(vt::parseConfig(R"({"trusted_proxies": "10.0.0.1"})").TrustedProxies, List{});
}

TEST(ParseConfig, SkipsOnlyANumberOutOfRange) {
  vt::Config c = vt::parseConfig(R"({
    "port": 1e400, "run_as_user": "vtadmin", "web_password": -1e999,
    "packages": [{"name": "htop", "default": 1E+400, "tags": [1e400, "dev"]}], "repo_url": "git@x:y.git"})");
  EXPECT_EQ(c.Port, "");
  EXPECT_EQ(c.RunAsUser, "vtadmin");
  EXPECT_EQ(c.WebPassword, "");
  EXPECT_EQ(c.RepoURL, "git@x:y.git");
  // The number out of range costs only the member it stands in; the package around it survives.
  ASSERT_EQ(c.Packages.size(), 1u);
  EXPECT_EQ(c.Packages[0].Name, "htop");
  EXPECT_EQ(c.Packages[0].Tags, (std::vector<std::string>{"", "dev"}));
  // The last of several matching keys still decides, as for any wrong type.
  EXPECT_EQ(vt::parseConfig(R"({"port": "8080", "PORT": 1e400})").Port, "");
  EXPECT_EQ(vt::parseConfig(R"({"PORT": 1e400, "port": "8080"})").Port, "8080");
}

TEST(ReadWholeFile, ReportsWhatCannotBeOpenedOrRead) {
  char dir[] = "/tmp/vt-config-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/config.json";
  // With the ending this makes 100,004 bytes, well past the reader's 4096-byte minimum buffer.
  std::string text(100000, 'x');
  text += "\nend";
  // The temporary stream is closed at the end of this statement, so the text is on file before it
  // is read back.
  std::ofstream(file, std::ios::binary) << text;
  auto whole = vt::readWholeFile(file);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, text);

  auto folder = vt::readWholeFile(dir);  // opens, but a read fails
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + std::string(dir) + ": Is a directory");
  auto missing = vt::readWholeFile(std::string(dir) + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + std::string(dir) + "/none.json: No such file or directory");
  // Files whose size is not known ahead (/proc) are read to their end.
  auto smaps = vt::readWholeFile("/proc/self/smaps");
  ASSERT_TRUE(smaps) << smaps.error();
  // /proc gives a size of 0, so reading starts with 4096 bytes; a longer result shows that the
  // buffer grew.
  EXPECT_GT(smaps->size(), 4096u);
  EXPECT_TRUE(smaps->ends_with("\n"));
  EXPECT_NE(smaps->rfind("VmFlags:"), std::string::npos);

  // The file goes first, since rmdir removes only an empty directory.
  unlink(file.c_str());
  rmdir(dir);
}

TEST(DefaultConfig, OffersTheStandardPackages) {
  vt::Config c = vt::defaultConfig();
  ASSERT_EQ(c.Packages.size(), 6u);
  std::vector<std::string> names;
  for (const auto &p : c.Packages) names.push_back(p.Name);
  // The order matters too: the checks below pick nginx and golang by index.
  EXPECT_EQ(names, (std::vector<std::string>{"curl", "git", "nginx", "php8.4", "golang", "certbot"}));
  EXPECT_FALSE(c.Packages[2].Default);
  EXPECT_EQ(c.Packages[4].Tags, (std::vector<std::string>{"dev"}));
  EXPECT_FALSE(c.RepoURL.empty());
  EXPECT_EQ(c.Port, "");
}

TEST(ParseConfig, AdminGroupsAreSudoUnlessListed) {
  EXPECT_EQ(vt::parseConfig("{}").AdminGroups, (std::vector<std::string>{"sudo"}));
  // Text that cannot be parsed still leaves sudo in place, because it comes from the member's
  // initializer.
  EXPECT_EQ(vt::parseConfig("not json").AdminGroups, (std::vector<std::string>{"sudo"}));
  EXPECT_EQ(vt::parseConfig(R"({"admin_groups": "wheel"})").AdminGroups, (std::vector<std::string>{"sudo"}));
  EXPECT_EQ(vt::parseConfig(R"({"Admin_Groups": ["wheel", 3, "adm"]})").AdminGroups,
            (std::vector<std::string>{"wheel", "adm"}));
  EXPECT_TRUE(vt::parseConfig(R"({"admin_groups": []})").AdminGroups.empty());  // root alone
}
