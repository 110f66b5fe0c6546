/*
 * Tests file replacement against real files in a temporary folder, through replaceFile and, for
 * streamed writes, FileReplacement itself. Two properties tell the paths apart: a rename gives the
 * file a new inode, an in-place rewrite keeps the old one. Counting folder entries shows whether a
 * temporary file was left behind. Cases that need a bind mount, extended attributes or a kernel
 * setting skip themselves where these are not available.
 */
#include "core/system/files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"
#include "core/system/history.h"

namespace {

vt::ReplaceOptions newMode(mode_t mode) {
  vt::ReplaceOptions o;
  o.modeIfNew = mode;
  return o;
}

// Gives each test a folder of its own. A test that mounts something records the path in mounted,
// and TearDown detaches it while the folder still exists, since temp is destroyed only afterwards.
// VT_STATE_DIR is process-wide, so it is unset for the next test.
class ReplaceFile : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    unsetenv("VT_STATE_DIR");
  }
  // Counts hidden names too, so a leftover such as ".site.vantorel-..." raises the number.
  std::size_t entries(const std::string &folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
  mode_t modeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  ino_t inodeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
  }
  // Must stay declared before dir, whose initializer calls temp.path(); members are initialized in
  // order of declaration.
  vt::testing::TempDir temp{"files"};
  std::string dir = temp.path(), mounted;
};

}  // namespace

TEST_F(ReplaceFile, NewFilesTakeTheirModeOldOnesKeepTheirsOrAreForced) {
  std::string path = dir + "/site";
  ASSERT_TRUE(vt::replaceFile(path, "one", newMode(0644)));
  EXPECT_EQ(modeOf(path), 0644u);
  chmod(path.c_str(), 0640);
  // Giving a file to another user takes root; without it the owner check below fails.
  chown(path.c_str(), 2001, 2001);
  ASSERT_TRUE(vt::replaceFile(path, "two"));
  EXPECT_EQ(vt::readWholeFile(path).value_or(""), "two");
  EXPECT_EQ(modeOf(path), 0640u);
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_uid, 2001u);

  std::string key = dir + "/key";
  ASSERT_TRUE(vt::replaceFile(key, "k", newMode(0644)));
  // The existing key is 0644, which a plain replacement would carry over; forceMode wins over it.
  vt::ReplaceOptions forced;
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
  options.check = [&](const std::string &temp) -> std::expected<void, std::string> {
    // The check runs in commit before the rename, so at that moment the new content exists only in
    // dir and the listed folder is still empty.
    sawTemp = temp.starts_with(dir + "/.") && entries(listed) == 0;
    return {};
  };
  ASSERT_TRUE(vt::replaceFile(listed + "/a.test", "x", options));
  EXPECT_TRUE(sawTemp);
  EXPECT_EQ(entries(listed), 1u);
  EXPECT_EQ(entries(dir), 1u);
}

TEST_F(ReplaceFile, ARefusedOrImpossibleWriteLeavesTheOldFileWhole) {
  std::string path = dir + "/php.ini";
  ASSERT_TRUE(vt::replaceFile(path, "old"));
  vt::ReplaceOptions refuse;
  // The check's error must come back word for word, without the "open PATH:" form of the other
  // errors.
  refuse.check = [](const std::string &) -> std::expected<void, std::string> { return std::unexpected("bad line 3"); };
  auto refused = vt::replaceFile(path, "new", refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bad line 3");
  EXPECT_EQ(vt::readWholeFile(path).value_or(""), "old");
  // The refused temporary file is removed by the FileReplacement destructor, as commit returned
  // before finishing.
  EXPECT_EQ(entries(dir), 1u);

  // Fails in begin, where the parent folder is looked up, before any temporary file is made.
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
  // lstat looks at the link itself; stat would report the regular file behind it. A rename onto
  // the link's own path would have turned it into a regular file.
  lstat(link.c_str(), &st);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Files that a rename would break are rewritten where they are: a second hard
// link keeps seeing the content, a bind-mounted file stays mounted (a rename
// onto it is "Device or resource busy").
TEST_F(ReplaceFile, HardLinksAndMountPointsAreRewrittenInPlace) {
  std::string file = dir + "/php.ini", link = dir + "/php.ini.link";
  ASSERT_TRUE(vt::replaceFile(file, "old"));
  // The link count of 2 is what makes begin choose the in-place rewrite.
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  ino_t inode = inodeOf(file);
  ASSERT_TRUE(vt::replaceFile(file, "new"));
  EXPECT_EQ(vt::readWholeFile(link).value_or(""), "new");
  EXPECT_EQ(inodeOf(file), inode);
  EXPECT_EQ(entries(dir), 2u);

  std::string source = dir + "/hosts.source", hosts = dir + "/hosts";
  ASSERT_TRUE(vt::replaceFile(source, "127.0.0.1 localhost\n"));
  // A bind mount of a file needs an existing file to be mounted on, so an empty one is made first.
  ASSERT_TRUE(vt::replaceFile(hosts, ""));
  if (mount(source.c_str(), hosts.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here (run inside tests/sandbox/run)";
  // Set only once the mount has succeeded, so that TearDown never detaches something this test did
  // not mount.
  mounted = hosts;
  auto written = vt::replaceFile(hosts, "127.0.0.1 localhost a.test\n");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(vt::readWholeFile(source).value_or(""), "127.0.0.1 localhost a.test\n");
  EXPECT_EQ(inodeOf(hosts), inodeOf(source));  // still the mount
  // Shorter content leaves nothing of the longer one behind.
  ASSERT_TRUE(vt::replaceFile(hosts, "::1\n"));
  // The target is not opened with O_TRUNC here; the ftruncate after the last write cuts it from 27
  // bytes to 4.
  EXPECT_EQ(vt::readWholeFile(hosts).value_or(""), "::1\n");
  EXPECT_EQ(entries(dir), 4u);  // no temporary file left behind
}

TEST_F(ReplaceFile, AnInPlaceRewriteChecksAndKeepsAFinishedCopyFirst) {
  setenv("VT_STATE_DIR", (dir + "/state").c_str(), 1);
  std::string file = dir + "/my.cnf", link = dir + "/other";
  ASSERT_TRUE(vt::replaceFile(file, "[mysqld]\n"));
  // The second link forces an in-place rewrite, and reading through it later shows that the inode
  // itself was or was not changed.
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  chmod(file.c_str(), 0640);

  std::string seen;
  vt::ReplaceOptions options;
  options.keepVersion = true;
  options.check = [&](const std::string &temp) -> std::expected<void, std::string> {
    seen = vt::readWholeFile(temp).value_or("?");
    return std::unexpected("line 2: unknown option");
  };
  auto refused = vt::replaceFile(file, "[mysqld]\nbad\n", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "line 2: unknown option");
  EXPECT_EQ(seen, "[mysqld]\nbad\n");
  // commit runs the check before it keeps a version or touches the target, so a refusal leaves
  // both the content and the history alone.
  EXPECT_EQ(vt::readWholeFile(link).value_or(""), "[mysqld]\n");

  options.check = [&](const std::string &) -> std::expected<void, std::string> { return {}; };
  ASSERT_TRUE(vt::replaceFile(file, "[mysqld]\nport=3307\n", options));
  EXPECT_EQ(vt::readWholeFile(link).value_or(""), "[mysqld]\nport=3307\n");
  // The mode survives because the inode does: for an in-place rewrite, begin returns before it
  // copies any owner or mode.
  EXPECT_EQ(modeOf(file), 0640u);
  auto versions = vt::listVersions(file);
  ASSERT_FALSE(versions.empty());
  // The version kept is the content from before the write, not the new one.
  EXPECT_EQ(vt::readVersion(file, versions.front().id).value_or(""), "[mysqld]\n");
  EXPECT_EQ(entries(dir), 3u);  // the file, its link and the state folder
}

TEST_F(ReplaceFile, ExtendedAttributesAndACLsCarryOverToTheNewFile) {
  std::string file = dir + "/site";
  ASSERT_TRUE(vt::replaceFile(file, "a"));
  if (setxattr(file.c_str(), "user.vantorel-test", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user extended attributes on " << dir;
  // An ACL granting uid 2001 read: the POSIX ACL xattr form (version 2).
  struct Entry {
    // Two 16-bit fields and a 32-bit one fill 8 bytes without padding, so the array can be
    // appended to the blob as raw bytes.
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  // Entries in ascending tag order: owner, named user 2001, owning group, mask, others. Only the
  // named user has a real id; the others carry ~0u, the undefined id.
  const Entry acl[] = {{0x01, 6, ~0u}, {0x02, 4, 2001}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}};
  // The length is given because the header contains zero bytes, at which a plain C string would
  // end.
  std::string blob("\x02\0\0\0", 4);
  blob.append(reinterpret_cast<const char *>(acl), sizeof acl);
  // A file system without ACL support refuses this; the ACL comparison is then left out and the
  // rest still runs.
  bool haveAcl = setxattr(file.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;

  ino_t before = inodeOf(file);
  ASSERT_TRUE(vt::replaceFile(file, "b"));
  // The new inode also proves that the attributes read below were copied, not simply left in
  // place.
  EXPECT_NE(inodeOf(file), before);  // an ordinary file still gets a new one
  // Zero-filled because the attribute is stored as 4 bytes without a terminator, and EXPECT_STREQ
  // needs one.
  char value[16] = {};
  EXPECT_EQ(getxattr(file.c_str(), "user.vantorel-test", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  if (haveAcl) {
    // The 16 spare bytes let a longer value be read and fail the comparison, where an exact buffer
    // would make getxattr fail with ERANGE.
    std::string got(blob.size() + 16, '\0');
    ssize_t n = getxattr(file.c_str(), "system.posix_acl_access", got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, blob);
  }
}

// /proc/sys cannot hold a temporary file: the copy is staged under the state
// folder. The network settings are the sandbox's own (its network namespace).
TEST_F(ReplaceFile, KernelSettingsAreWrittenWhereTheyAre) {
  if (!std::getenv("VT_SANDBOX")) GTEST_SKIP() << "changes a kernel setting: inside tests/sandbox/run only";
  setenv("VT_STATE_DIR", (dir + "/state").c_str(), 1);
  std::string setting = "/proc/sys/net/ipv4/ip_default_ttl";
  auto old = vt::readWholeFile(setting);
  ASSERT_TRUE(old);
  // Chosen to differ from the current value, so that reading it back proves the write took effect.
  std::string wanted = *old == "65\n" ? "66\n" : "65\n";
  auto written = vt::replaceFile(setting, wanted);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(vt::readWholeFile(setting).value_or(""), wanted);
  // Puts the original setting back through the same path.
  ASSERT_TRUE(vt::replaceFile(setting, *old));
  EXPECT_EQ(entries(dir + "/state/tmp"), 0u);
}

TEST_F(ReplaceFile, AStreamedReplacementIsAllOrNothing) {
  std::string file = dir + "/upload.bin";
  ASSERT_TRUE(vt::replaceFile(file, "old"));
  {
    // The inner scope ends this replacement without a commit; its destructor closes and removes
    // the temporary file.
    auto half = vt::FileReplacement::begin(file);
    ASSERT_TRUE(half);
    ASSERT_TRUE(half->write("never committed"));
    // The old file and the temporary one beside it.
    EXPECT_EQ(entries(dir), 2u);
  }
  EXPECT_EQ(entries(dir), 1u);
  EXPECT_EQ(vt::readWholeFile(file).value_or(""), "old");

  std::string spool = dir + "/spool";
  // 3 MiB is more than the 1 MiB buffer of copyFrom, so if the kernel cannot copy between the
  // files directly, the loop needs several reads.
  ASSERT_TRUE(vt::replaceFile(spool, std::string(3 << 20, 'x')));
  int fd = open(spool.c_str(), O_RDONLY | O_CLOEXEC);
  auto whole = vt::FileReplacement::begin(file);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->write("head:"));
  // Reads the spool from offset 0 but writes at the current end of the temporary file, so the data
  // follows "head:" instead of replacing it.
  ASSERT_TRUE(whole->copyFrom(fd));
  close(fd);
  ASSERT_TRUE(whole->commit());
  EXPECT_EQ(vt::readWholeFile(file).value_or("").size(), 5u + (3 << 20));

  // The longest name a file can have still gets a temporary file.
  std::string longest = dir + "/" + std::string(255, 'n');
  // Only the first 200 bytes of the name go into the temporary one: a dot, 200, ".vantorel-" and
  // 12 random characters make 223, within the limit of 255. The second call covers the same name
  // with an existing file.
  ASSERT_TRUE(vt::replaceFile(longest, "a"));
  ASSERT_TRUE(vt::replaceFile(longest, "b"));
  EXPECT_EQ(vt::readWholeFile(longest).value_or(""), "b");

  // A device is never replaced by a regular file.
  auto device = vt::FileReplacement::begin("/dev/null");
  // Refused in begin, before a temporary file is made in /dev.
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "open /dev/null: not a regular file (a device, pipe or socket is never replaced)");
}
