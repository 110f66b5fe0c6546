/*
 * Runs the folder lookup, file choice and metadata reader against real files in a temporary
 * folder. Each test builds its own Scratch, whose file method creates parents, content and mode,
 * and whose destructor deletes the tree when the test ends. The lookup tests compare whole paths,
 * so both the choice and the way it is joined are checked. The GetScriptsDir test also changes the
 * shared appConfig and has to put it back.
 */
#include "scripts/scripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/config.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder, removed with everything in it.
struct Scratch {
  std::string path;
  Scratch() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char name[] = "/tmp/vt-scripts-XXXXXX";
    path = mkdtemp(name);
  }
  ~Scratch() { fs::remove_all(path); }
  std::string file(const std::string &rel, mode_t mode = 0644, const std::string &text = "") const {
    std::string p = path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    // A new file's mode is cut by the umask, so chmod sets the exact one; the temporary stream
    // above is already closed by then.
    chmod(p.c_str(), mode);
    return p;
  }
};

}  // namespace

TEST(FindExecutableScript, CandidateNamesFirstThenTheFirstExecutableEntry) {
  Scratch s;
  struct Row {
    const char *name;
    std::vector<std::pair<std::string, mode_t>> files;  // mode 0: a folder
    std::optional<std::string> found;
  } rows[] = {
      {"main.py before an executable run.sh", {{"main.py", 0644}, {"run.sh", 0755}}, "main.py"},
      {"main.sh wins over main.py", {{"main.py", 0644}, {"main.sh", 0644}}, "main.sh"},
      {"main.go before main", {{"main", 0755}, {"main.go", 0600}}, "main.go"},
      {"a folder named main.sh counts", {{"main.sh", 0}}, "main.sh"},
      {"main without execute bits is still chosen", {{"main", 0644}}, "main"},
      {"first executable in name order", {{"b-tool", 0750}, {"a-notes.txt", 0644}, {"c-tool", 0755}}, "b-tool"},
      {"a group execute bit is enough", {{"a", 0644}, {"b", 0614}}, "b"},
      {"an other execute bit is enough", {{"a", 0644}, {"b", 0601}}, "b"},
      {"metadata.json and folders are never run", {{"metadata.json", 0755}, {"bin", 0}}, std::nullopt},
      {"a non-executable start.sh is not run", {{"metadata.json", 0644}, {"start.sh", 0644}}, std::nullopt},
  };
  int n = 0;
  for (const auto &row : rows) {
    std::string folder = s.path + "/case" + std::to_string(n++);
    fs::create_directories(folder);
    for (const auto &[name, mode] : row.files) {
      // file() prepends the scratch path itself, so it gets only the folder's last part, such as
      // "case3".
      if (mode == 0) fs::create_directories(folder + "/" + name + "/inner");
      else s.file(fs::path(folder).filename().string() + "/" + name, mode);
    }
    auto found = vt::findExecutableScript(folder);
    EXPECT_EQ(found, row.found ? std::optional(folder + "/" + *row.found) : std::nullopt) << row.name;
  }
}

TEST(FindExecutableScript, LinksFollowedForCandidatesAndCountedAsExecutableInTheScan) {
  Scratch s;
  std::string target = s.file("elsewhere/plain.txt", 0644);
  fs::create_directories(s.path + "/linked");
  // A link's own bits include execute bits, whatever it points at.
  fs::create_symlink(target, s.path + "/linked/run");
  EXPECT_EQ(vt::findExecutableScript(s.path + "/linked"), s.path + "/linked/run");

  // A candidate name counts only when what it leads to exists.
  fs::create_directories(s.path + "/dangling");
  fs::create_symlink(s.path + "/nowhere", s.path + "/dangling/main.sh");
  EXPECT_EQ(vt::findExecutableScript(s.path + "/dangling"), s.path + "/dangling/main.sh");  // the scan takes the link
  fs::create_directories(s.path + "/candidate");
  fs::create_symlink(target, s.path + "/candidate/main.py");
  // stat follows the link to an existing file, and its missing execute bits do not matter for a
  // candidate name.
  EXPECT_EQ(vt::findExecutableScript(s.path + "/candidate"), s.path + "/candidate/main.py");

  // opendir fails on a missing folder, which gives the same empty result as a folder with nothing
  // to run.
  EXPECT_EQ(vt::findExecutableScript(s.path + "/missing"), std::nullopt);
}

TEST(GetScriptsDir, OwnFolderThenSystemFolderThenWorkingFolder) {
  Scratch s;
  std::string saved = vt::appConfig.RealHome;
  vt::appConfig.RealHome = s.path;
  // The machine running the test may have the system folder, so the expected fallback is worked
  // out rather than fixed.
  bool systemExists = fs::is_directory(vt::kSystemScriptsDir);
  std::string fallback = systemExists ? vt::kSystemScriptsDir : "scripts";

  EXPECT_EQ(vt::getScriptsDir(), fallback);
  s.file(".vantorel/scripts", 0644);  // a plain file is no scripts folder
  EXPECT_EQ(vt::getScriptsDir(), fallback);
  // The plain file must go before a link can take its name; file() also left the parent .vantorel
  // folder that the link needs.
  fs::remove(s.path + "/.vantorel/scripts");
  fs::create_directories(s.path + "/real");
  fs::create_directory_symlink(s.path + "/real", s.path + "/.vantorel/scripts");
  // isDirectory uses stat, so the link counts as a folder, and its own path, not the target's, is
  // returned.
  EXPECT_EQ(vt::getScriptsDir(), s.path + "/.vantorel/scripts");
  vt::appConfig.RealHome = saved;
}

TEST(ReadScriptMetadata, OnlyRegularFilesOfReasonableSize) {
  Scratch s;
  s.file("ok/metadata.json", 0644, R"({"name":"x"})");
  EXPECT_EQ(vt::readScriptMetadata(s.path + "/ok"), R"({"name":"x"})");
  fs::create_directories(s.path + "/fifo");
  mkfifo((s.path + "/fifo/metadata.json").c_str(), 0644);
  // Opening a pipe without a writer would block, so this returns only because the type is checked
  // before the read.
  EXPECT_EQ(vt::readScriptMetadata(s.path + "/fifo").error(),
            "read " + s.path + "/fifo/metadata.json: not a regular file");
  fs::create_directories(s.path + "/dir/metadata.json");
  // A folder passes the type check, and the message comes from the read itself.
  EXPECT_NE(vt::readScriptMetadata(s.path + "/dir").error().find("Is a directory"), std::string::npos);
  EXPECT_NE(vt::readScriptMetadata(s.path + "/none").error().find("No such file"), std::string::npos);
  // This is one byte over the limit of 1048576; a file of exactly that size would pass the check.
  s.file("big/metadata.json", 0644, std::string(1024 * 1024 + 1, ' '));
  EXPECT_FALSE(vt::readScriptMetadata(s.path + "/big"));
}
