// updateHostsFile on a hosts file of the test's own, with its log lines.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"
#include "core/system/history.h"
#include "core/system/logstream.h"
#include "nginx/nginx.h"

namespace {

class UpdateHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::testing::ensureBroadcasting();
    char tmpl[] = "/tmp/vt-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/hosts";
    setenv("VT_STATE_DIR", (dir + "/state").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VT_STATE_DIR");
    std::filesystem::remove_all(dir);
  }
  void write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  std::string read() { return vt::readWholeFile(path).value_or("<unreadable>"); }
  std::string dir, path;
};

}  // namespace

TEST_F(UpdateHosts, AddsTheEntryOnALineOfItsOwn) {
  write("127.0.0.1 localhost");  // no final line feed
  vt::testing::LogCapture log;
  vt::updateHostsFile("a.test", path);
  EXPECT_EQ(log.next(), ">>> UPDATING /etc/hosts: Adding 127.0.0.1 a.test");
  EXPECT_EQ(log.next(), "SUCCESS: /etc/hosts updated.");
  EXPECT_EQ(read(), "127.0.0.1 localhost\n127.0.0.1 a.test\n");
  // The file as it was is kept as a version.
  auto versions = vt::listVersions(path);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(vt::readVersion(path, versions[0].id).value_or(""), "127.0.0.1 localhost");

  vt::updateHostsFile("a.test", path);  // a second deployment adds nothing
  vt::sendLog("-- end --");
  EXPECT_EQ(log.next(), "-- end --");
  EXPECT_EQ(read(), "127.0.0.1 localhost\n127.0.0.1 a.test\n");
}

TEST_F(UpdateHosts, LeavesAFileThatNamesTheDomainAlone) {
  for (const char *text : {"127.0.0.1 localhost\r\n127.0.0.1 a.test\r\n", "# 127.0.0.1 a.test\n"}) {
    write(text);
    vt::testing::LogCapture log;
    vt::updateHostsFile("a.test", path);
    vt::sendLog("-- end --");
    EXPECT_EQ(log.next(), "-- end --") << text;
    EXPECT_EQ(read(), text);
  }
  write("127.0.0.1 aa.test\n");  // a longer name is another name
  vt::testing::LogCapture log;
  vt::updateHostsFile("a.test", path);
  EXPECT_EQ(log.next(), ">>> UPDATING /etc/hosts: Adding 127.0.0.1 a.test");
  EXPECT_EQ(log.next(), "SUCCESS: /etc/hosts updated.");
  EXPECT_EQ(read(), "127.0.0.1 aa.test\n127.0.0.1 a.test\n");
}

TEST_F(UpdateHosts, AMissingFileIsReportedAndNotMade) {
  vt::testing::LogCapture log;
  vt::updateHostsFile("a.test", path);
  EXPECT_EQ(log.next(), "ERROR reading /etc/hosts: open " + path + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UpdateHosts, AFailedWriteIsReportedAndLeavesTheFile) {
  write("127.0.0.1 localhost\n");
  // The previous version cannot be kept (the state folder would be below a
  // file), so the file is not replaced.
  setenv("VT_STATE_DIR", (path + "/state").c_str(), 1);
  vt::testing::LogCapture log;
  vt::updateHostsFile("a.test", path);
  EXPECT_EQ(log.next(), ">>> UPDATING /etc/hosts: Adding 127.0.0.1 a.test");
  EXPECT_TRUE(log.next().starts_with("ERROR writing to /etc/hosts: "));
  EXPECT_EQ(read(), "127.0.0.1 localhost\n");
}
