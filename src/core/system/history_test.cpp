/*
 * Exercises the version store on real files, both directly and through replaceFile. The fixture
 * points VT_STATE_DIR into a temporary folder before each test and unsets it afterwards, so the
 * versions land beside the test's own files.
 */
#include "core/system/history.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"
#include "core/system/files.h"

namespace {

class History : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VT_STATE_DIR", (dir + "/state").c_str(), 1); }
  void TearDown() override { unsetenv("VT_STATE_DIR"); }
  vt::testing::TempDir temp{"history"};
  // Must stay below `temp`: members are initialised in the order they are declared, and this one
  // reads temp.path().
  std::string dir = temp.path();
};

TEST_F(History, KeepsTheNewestTwentyNewestFirstPrivately) {
  std::string file = dir + "/etc/php.ini";
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(vt::keepVersion(file, "v" + std::to_string(i)));
  auto versions = vt::listVersions(file);
  ASSERT_EQ(versions.size(), vt::kKeptVersions);
  EXPECT_EQ(*vt::readVersion(file, versions.front().id), "v24");
  // The 25 saves are v0 to v24; dropping the five oldest leaves v5 as the last entry.
  EXPECT_EQ(*vt::readVersion(file, versions.back().id), "v5");
  EXPECT_EQ(versions.front().size, 3u);
  EXPECT_EQ(versions.front().saved.size(), 20u);  // 2026-01-02T03:04:05Z
  EXPECT_TRUE(vt::listVersions(dir + "/etc/other").empty());

  struct stat st {};
  ASSERT_EQ(stat((dir + "/state/history").c_str(), &st), 0);
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir + "/state/history")) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    // The mask 077 picks the group and other bits, so the check holds for folders (0700) and files
    // (0600) alike.
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }
}

TEST_F(History, RefusesIdsThatAreNotVersions) {
  std::string file = dir + "/hosts";
  ASSERT_TRUE(vt::keepVersion(file, "old"));
  // None of these passes isVersionId, so readVersion refuses them before it builds a path.
  for (std::string id : {"", "..", "../../etc/shadow", "12a", "1/2"}) EXPECT_FALSE(vt::readVersion(file, id)) << id;
}

TEST_F(History, ReplaceFileKeepsTheOldContentWhenAsked) {
  std::string file = dir + "/site.conf";
  vt::ReplaceOptions keep;
  keep.keepVersion = true;
  ASSERT_TRUE(vt::replaceFile(file, "first", keep));  // nothing before it to keep
  EXPECT_TRUE(vt::listVersions(file).empty());
  ASSERT_TRUE(vt::replaceFile(file, "second", keep));
  auto versions = vt::listVersions(file);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(*vt::readVersion(file, versions[0].id), "first");
  EXPECT_EQ(*vt::readWholeFile(file), "second");
}

}  // namespace
