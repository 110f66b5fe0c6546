/*
 * Runs syncShellFile against real files in a temporary home and checks the resulting content,
 * owner, mode and returned message. The fixture builds a fresh folder tree for each test and
 * removes it afterwards; its helpers plant files under a chosen owner and read the outcome back.
 * The cases cover creating, appending, following an owned link, refusing what belongs to someone
 * else, and reporting failures. Without root they are skipped, since they depend on chown.
 */
#include "install/shell_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "install/plan.h"

namespace {

namespace fs = std::filesystem;

// Built from kShellLines itself, so the expectations follow when that list changes.
std::string allLines() {
  std::string all;
  for (const auto &l : vt::kShellLines) all += l + "\n";
  return all;
}

// A home in a temporary folder, owned by a test account (needs root for the owners).
class ShellFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
    char pattern[] = "/tmp/vt-shell-XXXXXX";
    root_ = mkdtemp(pattern);
    // The home sits one level below root_, which leaves room for files outside the home, such as
    // the link target that must be refused.
    home_ = root_ + "/home";
    fs::create_directory(home_);
    ASSERT_EQ(chown(home_.c_str(), account_.uid, account_.gid), 0);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when root_ is still empty.
    if (!root_.empty()) fs::remove_all(root_);
  }
  void write(const std::string &path, const std::string &text, uid_t owner) {
    std::ofstream(path) << text;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  }
  // A failed read comes back as its error text in angle brackets, so a comparison fails and shows
  // the reason.
  static std::string read(const std::string &path) {
    auto text = vt::readWholeFile(path);
    return text.value_or("<" + text.error() + ">");
  }
  static struct stat statOf(const std::string &path) {
    struct stat st {};
    // lstat describes a link itself, not the file it leads to.
    lstat(path.c_str(), &st);
    return st;
  }

  // The uid and gid differ, so swapping them in the owner change would show up in the checks.
  vt::Account account_{.name = "ann", .uid = 2901, .gid = 2902, .home = ""};
  std::string root_, home_;
};

TEST_F(ShellFiles, CreatesAMissingFileForTheAccount) {
  std::string rc = home_ + "/.zshrc";
  EXPECT_EQ(vt::syncShellFile(rc, account_), std::nullopt);
  EXPECT_EQ(read(rc), allLines());
  auto st = statOf(rc);
  EXPECT_EQ(st.st_uid, account_.uid);
  EXPECT_EQ(st.st_gid, account_.gid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::directory_iterator(home_)->path(), rc);  // no temporary file left behind
}

TEST_F(ShellFiles, AppendsAfterALineFeedKeepsModeAndLeavesACompleteFileAlone) {
  std::string rc = home_ + "/.bashrc";
  write(rc, "alias ll='ls -l'", 0);  // root's, no final line feed
  // 0600 differs from the 0644 given to new files, which proves that the mode is carried over.
  chmod(rc.c_str(), 0600);
  EXPECT_EQ(vt::syncShellFile(rc, account_), std::nullopt);
  EXPECT_EQ(read(rc), "alias ll='ls -l'\n" + allLines());
  auto first = statOf(rc);
  EXPECT_EQ(first.st_uid, account_.uid);
  EXPECT_EQ(first.st_mode & 07777, 0600u);

  // The second time nothing is missing: not rewritten, owner not set again.
  ASSERT_EQ(chown(rc.c_str(), 0, 0), 0);
  EXPECT_EQ(vt::syncShellFile(rc, account_), std::nullopt);
  auto second = statOf(rc);
  // A rewrite renames a new file into place, so an unchanged inode number shows that none
  // happened.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_uid, 0u);
}

TEST_F(ShellFiles, FollowsALinkToAFileOfTheAccount) {
  fs::create_directory(home_ + "/dotfiles");
  std::string target = home_ + "/dotfiles/.bashrc";
  write(target, "# mine\n", account_.uid);
  // The link text is relative, so it has to be resolved from the home and not from the working
  // directory.
  fs::create_symlink("dotfiles/.bashrc", home_ + "/.bashrc");
  EXPECT_EQ(vt::syncShellFile(home_ + "/.bashrc", account_), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(home_ + "/.bashrc"));  // the link stays, its target gets the lines
  EXPECT_EQ(read(target), "# mine\n" + allLines());
  EXPECT_EQ(statOf(target).st_uid, account_.uid);
}

TEST_F(ShellFiles, RefusesALinkToAFileTheAccountDoesNotOwn) {
  std::string secret = root_ + "/shadow";
  write(secret, "root:$6$hash:19700::::::\n", 0);
  chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, home_ + "/.bashrc");
  auto refused = vt::syncShellFile(home_ + "/.bashrc", account_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "Not changing " + home_ + "/.bashrc: it links to " + secret + ", which ann does not own");
  EXPECT_EQ(read(secret), "root:$6$hash:19700::::::\n");
  EXPECT_EQ(statOf(secret).st_uid, 0u);

  // Nor a second name of a file that is not the account's.
  std::string other = home_ + "/.zshrc";
  // A hard link is no symbolic link, so lstat sees a regular file; it is refused because root owns
  // it and its link count is 2.
  ASSERT_EQ(link(secret.c_str(), other.c_str()), 0);
  ASSERT_TRUE(vt::syncShellFile(other, account_));
  EXPECT_EQ(read(secret), "root:$6$hash:19700::::::\n");

  // A link that leads nowhere is not followed either.
  fs::remove(other);
  fs::create_symlink(root_ + "/missing", other);
  ASSERT_TRUE(vt::syncShellFile(other, account_));
  // Also proves that the missing target was not created through the link.
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

TEST_F(ShellFiles, ReportsAFileThatCannotBeRead) {
  // A folder can be opened for reading, so it is the regular-file check that turns it down; either
  // wording is accepted here.
  fs::create_directory(home_ + "/.bashrc");
  auto problem = vt::syncShellFile(home_ + "/.bashrc", account_);
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("Not changing " + home_ + "/.bashrc") ||
              problem->starts_with("Error reading " + home_ + "/.bashrc: "))
      << *problem;
  // The missing file alone would be no error; opening its folder fails, and the message still
  // names the file asked for.
  auto missingHome = vt::syncShellFile(root_ + "/nohome/.bashrc", account_);
  ASSERT_TRUE(missingHome);
  EXPECT_EQ(*missingHome,
            "Error reading " + root_ + "/nohome/.bashrc: open " + root_ + "/nohome/.bashrc: No such file or directory");
}

}  // namespace
