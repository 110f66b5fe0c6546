/*
 * Runs replaceFile on real files, with a fresh folder for each test that TearDown removes again.
 * Besides content, mode and owner, the tests count folder entries, so that a temporary file left
 * behind shows up.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/config.h"

namespace {

vt::ReplaceOptions newMode(mode_t mode) {
  vt::ReplaceOptions o;
  o.modeIfNew = mode;
  return o;
}

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vt-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::size_t entries(const std::string &folder) {
    // The iterator leaves out "." and ".." but counts other dot files, and so the temporary ones
    // too.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
  mode_t modeOf(const std::string &path) {
    struct stat st {};
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir;
};

}  // namespace

TEST_F(ReplaceFile, NewFilesTakeTheirModeOldOnesKeepTheirsOrAreForced) {
  std::string path = dir + "/site";
  ASSERT_TRUE(vt::replaceFile(path, "one", newMode(0644)));
  // The umask plays no part here, since replaceFile sets the mode with fchmod after creating the
  // file.
  EXPECT_EQ(modeOf(path), 0644u);
  chmod(path.c_str(), 0640);
  // Giving a file to another owner needs root rights, and the owner check below depends on it.
  chown(path.c_str(), 2001, 2001);
  ASSERT_TRUE(vt::replaceFile(path, "two"));
  EXPECT_EQ(vt::readWholeFile(path).value_or(""), "two");
  EXPECT_EQ(modeOf(path), 0640u);
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_uid, 2001u);

  std::string key = dir + "/key";
  ASSERT_TRUE(vt::replaceFile(key, "k", newMode(0644)));
  vt::ReplaceOptions forced;
  // The key already exists with 0644, so the 0600 seen below can only come from forceMode.
  forced.forceMode = 0600;
  ASSERT_TRUE(vt::replaceFile(key, "secret", forced));
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(entries(dir), 2u);  // no temporary file left behind
}

TEST_F(ReplaceFile, TheTemporaryFileCanLiveOutsideTheFolder) {
  std::string listed = dir + "/sites";
  std::filesystem::create_directory(listed);
  bool sawTemp = false;
  vt::ReplaceOptions options;
  options.tempDir = dir;
  // The check runs between writing and renaming, the moment when the temporary file can be seen
  // and the listed folder must still be empty.
  options.check = [&](const std::string &temp) -> std::expected<void, std::string> {
    sawTemp = temp.starts_with(dir + "/.") && entries(listed) == 0;
    return {};
  };
  ASSERT_TRUE(vt::replaceFile(listed + "/a.test", "x", options));
  EXPECT_TRUE(sawTemp);
  EXPECT_EQ(entries(listed), 1u);
  // The one entry left is the "sites" folder itself.
  EXPECT_EQ(entries(dir), 1u);
}

TEST_F(ReplaceFile, ARefusedOrImpossibleWriteLeavesTheOldFileWhole) {
  std::string path = dir + "/php.ini";
  ASSERT_TRUE(vt::replaceFile(path, "old"));
  vt::ReplaceOptions refuse;
  refuse.check = [](const std::string &) -> std::expected<void, std::string> { return std::unexpected("bad line 3"); };
  auto refused = vt::replaceFile(path, "new", refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bad line 3");
  EXPECT_EQ(vt::readWholeFile(path).value_or(""), "old");
  EXPECT_EQ(entries(dir), 1u);

  // The folder is missing, so the error names the path asked for and not a temporary one.
  auto missing = vt::replaceFile(dir + "/no/such/file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + dir + "/no/such/file: No such file or directory");
}

TEST_F(ReplaceFile, ALinkIsFollowedToTheFileItNames) {
  std::string target = dir + "/real", link = dir + "/link";
  ASSERT_TRUE(vt::replaceFile(target, "a"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(vt::replaceFile(link, "b"));
  EXPECT_EQ(vt::readWholeFile(target).value_or(""), "b");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file.
  lstat(link.c_str(), &st);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}
