/*
 * Takes one password file in a temporary folder through creation, reuse and replacement, so each
 * stage depends on the file the stage before it left behind.
 */
#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/config.h"

namespace {

TEST(KeptMysqlPassword, MadeOnceReadableByRootAloneThenReused) {
  if (geteuid() != 0) GTEST_SKIP() << "the kept file must be root's";
  char pattern[] = "/tmp/vt-mysqlpw-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string path = dir + "/mysql_root_password";

  auto made = vt::keptMysqlPassword(path);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->made);
  EXPECT_EQ(made->password.size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The line feed belongs to the file only; the returned password does not carry it.
  EXPECT_EQ(vt::readWholeFile(path).value_or(""), made->password + "\n");

  auto again = vt::keptMysqlPassword(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->made);
  EXPECT_EQ(again->password, made->password);

  // A file that others could read (or change) is not trusted: a new password replaces it.
  chmod(path.c_str(), 0644);
  auto replaced = vt::keptMysqlPassword(path);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->made);
  EXPECT_NE(replaced->password, made->password);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The parent folder does not exist, so nothing can be kept and the call gives an error instead
  // of a password.
  EXPECT_FALSE(vt::keptMysqlPassword(dir + "/missing/mysql_root_password"));
  std::filesystem::remove_all(dir);
}

}  // namespace
