/*
 * Creates a real option file and checks its arguments, mode, text and removal.
 */
#include "mysql/tool.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

TEST(MySQLOptionFile, PrivateFromTheStartAndGoneAfterwards) {
  // Declared outside the block so that the name outlives the file object and the removal can be
  // checked.
  std::string path;
  {
    auto file = vt::MySQLOptionFile::create("s3cret\"\\");
    ASSERT_TRUE(file) << file.error();
    auto args = file->toolArgs("mysqldump", "root", {"--", "db"});
    ASSERT_EQ(args.size(), 6u);
    ASSERT_TRUE(args[1].starts_with("--defaults-extra-file="));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
              (std::vector<std::string>{"-u", "root", "--", "db"}));
    // The class does not hand out its path, so it is cut from the argument.
    path = args[1].substr(args[1].find('=') + 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[client]\npassword=\"s3cret\\\"\\\\\"\n");
    for (const auto &a : args) EXPECT_EQ(a.find("s3cret"), std::string::npos);
  }
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);
  EXPECT_FALSE(vt::MySQLOptionFile::create(std::string("a\0b", 3)));
}
