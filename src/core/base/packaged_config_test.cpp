// The config.json that the Debian package installs holds the built-in defaults.
#include <gtest/gtest.h>

#include "core/base/config.h"

TEST(PackagedConfig, HoldsTheBuiltInDefaults) {
  auto text = vt::readWholeFile(VT_TESTDATA "/../packaging/config.json");
  ASSERT_TRUE(text) << text.error();
  vt::Config got = vt::parseConfig(*text), want = vt::defaultConfig();
  EXPECT_EQ(got.RepoURL, want.RepoURL);
  EXPECT_EQ(got.WebPassword, "");
  EXPECT_EQ(got.Port, "6432");  // the port used without one, written out so that it is seen
  EXPECT_EQ(got.RunAsUser, want.RunAsUser);
  ASSERT_EQ(got.Packages.size(), want.Packages.size());
  for (std::size_t i = 0; i < want.Packages.size(); ++i) {
    const auto &g = got.Packages[i], &w = want.Packages[i];
    EXPECT_EQ(std::tie(g.Name, g.Description, g.Default, g.Group, g.Tags, g.Installed),
              std::tie(w.Name, w.Description, w.Default, w.Group, w.Tags, w.Installed))
        << i;
  }
}
