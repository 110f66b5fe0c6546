/*
 * Checks catalogueScript() against a small catalogue built in a temporary folder. A table pairs
 * each id and its parameters with the expected interpreter and title, or with the expected status
 * and start of the message. A last call looks at the environment the parameters produce.
 */
#include "fleet/script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Owns the temporary folder. The destructor removes it with its content, also when an ASSERT
// leaves the test early.
struct Catalogue {
  std::string path;
  Catalogue() {
    // An array and not a string literal, because mkdtemp writes the final name into it.
    char name[] = "/tmp/vt-fleet-scripts-XXXXXX";
    path = mkdtemp(name);
  }
  ~Catalogue() { fs::remove_all(path); }
  void file(const std::string &rel, const std::string &text, mode_t mode = 0644) const {
    std::string p = path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the mode changes. chmod then sets the exact mode, which the umask could otherwise
    // narrow.
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }
};

}  // namespace

TEST(FleetScript, CatalogueScriptsAndTheirRefusals) {
  Catalogue c;
  // LD_PRELOAD is declared on purpose: its row then shows that declaring a forbidden name does not
  // let it through.
  const std::string declared = R"({"name": "Deploy", "parameters": [{"name": "PORT"}, {"name": "LD_PRELOAD"}]})";
  c.file("deploy/metadata.json", declared);
  c.file("deploy/main.sh", "echo hi\n");
  c.file("tool/metadata.json", "{}");
  c.file("tool/main.py", "print(1)\n");
  c.file("bin/metadata.json", "{}");
  // Has no extension, so it needs the execute bit to be found; the .sh and .py files above are
  // found with mode 0644.
  c.file("bin/run", "#!/bin/sh\n", 0755);
  // Valid JSON with a number where the name should be text, so the refusal comes from the metadata
  // check and not from the JSON syntax.
  c.file("broken/metadata.json", R"({"name": 5})");
  c.file("broken/main.sh", "");
  c.file("empty/metadata.json", "{}");
  c.file("empty/notes.txt", "");
  c.file("go/metadata.json", "{}");
  c.file("go/main.go", "package main\n");
  c.file("nometa/main.sh", "");

  // For a refused row, message is only the beginning of the expected text, so "Invalid metadata: "
  // matches whatever detail follows it.
  struct Row {
    const char *id;
    std::optional<vt::Json> parameters;
    int status;  // 0: found
    std::string message, executable, title;
  } rows[] = {
      {"deploy", vt::Json{{"PORT", 8080}}, 0, "", "bash", "Deploy"},
      {"tool", std::nullopt, 0, "", "python3", "tool"},
      {"bin", std::nullopt, 0, "", "", "bin"},
      {"..", std::nullopt, 404, "Script not found: ..", "", ""},
      {"nometa", std::nullopt, 404, "Script not found: nometa", "", ""},
      {"missing", std::nullopt, 404, "Script not found: missing", "", ""},
      {"broken", std::nullopt, 200, "Invalid metadata: ", "", ""},
      {"empty", std::nullopt, 200, "No executable script file found", "", ""},
      {"go", std::nullopt, 400, "Go scripts cannot run on other hosts", "", ""},
      {"deploy", vt::Json{{"OTHER", "x"}}, 400, "Unknown parameter: OTHER", "", ""},
      {"deploy", vt::Json{{"LD_PRELOAD", "/x.so"}}, 400, "Parameter not allowed: LD_PRELOAD", "", ""},
      {"deploy", vt::Json{{"A=B", "x"}}, 400, "Invalid parameter name: ", "", ""},
  };
  for (const auto &row : rows) {
    auto script = vt::catalogueScript(c.path, row.id, row.parameters);
    std::string label = std::string(row.id) + " " + (row.parameters ? row.parameters->dump() : "");
    // Rows that must be found are finished here; the checks after the block are for refusals.
    if (row.status == 0) {
      ASSERT_TRUE(script) << label << ": " << script.error().Message;
      EXPECT_EQ(script->Executable, row.executable) << label;
      EXPECT_EQ(script->Title, row.title) << label;
      EXPECT_TRUE(script->Path.starts_with(c.path + "/" + row.id + "/")) << label;
      continue;
    }
    ASSERT_FALSE(script) << label;
    EXPECT_EQ(script.error().Status, row.status) << label;
    EXPECT_TRUE(script.error().Message.starts_with(row.message)) << label << ": " << script.error().Message;
  }
  // Parameters reach the environment as the script runner writes them.
  auto deploy = vt::catalogueScript(c.path + "/", "deploy", vt::Json{{"PORT", 8080}});
  // This call passes the folder with a trailing slash, the form the table does not use. The number
  // 8080 must arrive as the text "8080".
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->Environment, (std::vector<std::pair<std::string, std::string>>{{"PORT", "8080"}}));
}
