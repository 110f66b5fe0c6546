/*
 * Feeds parseConfig empty, malformed and mixed input to show what it drops and what it keeps, and
 * pins the built-in package list with its order.
 */
#include "core/config.h"

#include <gtest/gtest.h>

TEST(ParseConfig, TakesNoDefaultsAndSkipsWrongTypes) {
  vt::Config empty = vt::parseConfig("{}");
  EXPECT_TRUE(empty.Packages.empty());
  EXPECT_EQ(empty.RepoURL, "");
  EXPECT_EQ(empty.Port, "");

  vt::Config notJson = vt::parseConfig("port: 8080");
  EXPECT_EQ(notJson.Port, "");
  EXPECT_TRUE(notJson.Packages.empty());

  // Some member names differ in case from those parseConfig looks up and still reach their fields,
  // such as "WEB_PASSWORD" and "Group".
  vt::Config mixed = vt::parseConfig(R"({
    "port": 8080, "WEB_PASSWORD": "pw", "Run_As_User": "$SESSION", "repo_url": null,
    "packages": [{"name": "htop", "default": "yes", "tags": ["dev", 3], "Group": "Tools"}, 7],
    "real_user": "mallory"})");
  EXPECT_EQ(mixed.Port, "");  // a number where text belongs is skipped
  EXPECT_EQ(mixed.WebPassword, "pw");
  EXPECT_EQ(mixed.RunAsUser, "$SESSION");
  EXPECT_EQ(mixed.RepoURL, "");
  ASSERT_EQ(mixed.Packages.size(), 2u);
  EXPECT_EQ(mixed.Packages[0].Name, "htop");
  // "yes" is text and not a boolean, so Default keeps its initial value.
  EXPECT_FALSE(mixed.Packages[0].Default);
  EXPECT_EQ(mixed.Packages[0].Group, "Tools");
  EXPECT_EQ(mixed.Packages[0].Tags, (std::vector<std::string>{"dev", ""}));
  // The bare 7 in the list still adds a package, with nothing filled in.
  EXPECT_EQ(mixed.Packages[1].Name, "");
}

TEST(DefaultConfig, OffersTheFiveStandardPackages) {
  vt::Config c = vt::defaultConfig();
  ASSERT_EQ(c.Packages.size(), 5u);
  std::vector<std::string> names;
  for (const auto &p : c.Packages) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"curl", "git", "nginx", "php8.4", "golang"}));
  // Index 2 is nginx, the one built-in package that is not on by default.
  EXPECT_FALSE(c.Packages[2].Default);
  EXPECT_EQ(c.Packages[4].Tags, (std::vector<std::string>{"dev"}));
  EXPECT_FALSE(c.RepoURL.empty());
  EXPECT_EQ(c.Port, "");
}
