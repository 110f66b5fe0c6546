/*
 * Serves the script page, lists script folders as JSON and runs a chosen script as a job. Both API
 * handlers find the base folder with getScriptsDir, read metadata.json with readScriptMetadata and
 * pick the file with findExecutableScript; the list skips a folder that fails a step, while
 * execute turns the failure into a reply. Execute checks parameter syntax and id before it builds
 * a path, then hands file, parameters and metadata to a job that calls executeScript. Nothing is
 * cached here, so each request looks at the disk again.
 */
#include "scripts/scripts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/duration.h"
#include "core/base/out.h"
#include "core/http/handler.h"
#include "core/http/session.h"
#include "core/panel/job_reply.h"
#include "core/panel/pages.h"
#include "core/system/jobs.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "scripts/run.h"

extern char **environ;

namespace vt {
namespace {

// Larger than any description of a handful of parameters will ever be.
constexpr off_t kMaxMetadataSize = 1024 * 1024;
constexpr std::size_t kOutputChunk = 1024;
constexpr const char *kNoExecutable =
    "No executable script file found (make sure the file has executable permissions: chmod +x)";

std::string join(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string failure(std::string_view what, const std::string &path, int error) {
  return std::string(what) + " " + path + ": " + std::error_code(error, std::generic_category()).message();
}

bool isDirectory(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a folder (without "." and ".."), sorted.
std::expected<std::vector<std::string>, std::string> listFolder(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (!dir) return std::unexpected(failure("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent *entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int error = errno;
  closedir(dir);
  if (error != 0) return std::unexpected(failure("readdirent", path, error));
  // readdir gives no fixed order; sorting makes the list and the choice of the first executable
  // file repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// mkdir -p with mode 0755.
std::expected<void, std::string> makeFolders(const std::string &path) {
  // Starting the search at index 1 skips a leading slash: "/a/b" makes "/a", then, with at as
  // npos, "/a/b" itself.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(failure("mkdir", part, errno));
    if (at == std::string::npos) break;
  }
  // EEXIST was accepted above without asking what exists, so a plain file of that name is caught
  // here.
  if (!isDirectory(path)) return std::unexpected(failure("mkdir", path, EEXIST));
  return {};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

std::string getScriptsDir() {
  std::string own = join(join(appConfig.RealHome, ".vantorel"), "scripts");
  if (isDirectory(own)) return own;
  if (isDirectory(kSystemScriptsDir)) return kSystemScriptsDir;
  // This path is relative, so it depends on the working directory, and it is returned without a
  // check that it exists; handleScriptsApi creates it when missing.
  return "scripts";
}

std::optional<std::string> findExecutableScript(const std::string &folder) {
  for (const char *name : {"main.sh", "main.py", "main.go", "main"}) {
    std::string path = join(folder, name);
    struct stat st {};
    // Existence is enough for these names: execute bits are not looked at, and a folder passes
    // too. stat follows links, so a dangling one fails and the next name is tried.
    if (stat(path.c_str(), &st) == 0) return path;
  }
  auto names = listFolder(folder);
  if (!names) return std::nullopt;
  for (const auto &name : *names) {
    std::string path = join(folder, name);
    struct stat st {};
    // lstat looks at a link itself, not its target, so the bits tested below are the link's own.
    if (name == "metadata.json" || lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // One execute bit of owner, group or others is enough: 0614 & 0111 is 0010.
    if (st.st_mode & 0111) return path;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> readScriptMetadata(const std::string &folder) {
  std::string path = join(folder, "metadata.json");
  // A device or a pipe could be read for ever.
  struct stat st {};
  // A failed stat and a folder both fall through, so that readWholeFile supplies the error text.
  // The type is checked before the file is opened, because opening a pipe can already block.
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected("read " + path + ": not a regular file");
    if (S_ISREG(st.st_mode) && st.st_size > kMaxMetadataSize)
      return std::unexpected("read " + path + ": larger than 1 MiB");
  }
  return readWholeFile(path);
}

JobEnd executeScript(const std::string &path, const std::optional<Json> &parameters, const ScriptMetadata &metadata) {
  sendLog("=== STARTING SCRIPT: " + metadata.Name + " ===");
  sendLog("Description: " + metadata.Description);
  sendLog("Version: " + metadata.Version + " by " + metadata.Author);
  sendLog("Executing: " + path.substr(path.rfind('/') + 1));

  SpawnOptions run;
  run.args = scriptCommand(path);
  if (parameters) run.env = scriptEnvironment(currentEnvironment(), *parameters);
  run.newSession = true;  // nothing it runs can prompt on the server's terminal
  // A chunk may end at this size in the middle of a line, so a long line is logged as several
  // entries, each with its prefix.
  run.chunkSize = kOutputChunk;
  run.onStdoutLine = [](std::string_view chunk) { splitOutput(chunk, "", sendLog); };
  run.onStderrLine = [](std::string_view chunk) { splitOutput(chunk, "[ERROR] ", sendLog); };
  auto result = runProcess(run);
  if (!result) {
    // The start of the error text only selects the wording; either way the job ends as failed.
    if (result.error().starts_with("pipe: ")) sendLog("ERROR setting up stdout: " + result.error());
    else sendLog("ERROR starting script: " + result.error());
    return JobEnd::failed();
  }
  if (auto failed = exitError(*result)) sendLog("=== SCRIPT FINISHED WITH ERROR: " + *failed + " ===");
  else sendLog("=== SCRIPT FINISHED SUCCESSFULLY ===");
  // A child ended by a signal has no exit code of its own, so it is reported as failed; otherwise
  // its code is passed on, zero or not.
  return result->signal ? JobEnd::failed() : JobEnd::exit(result->exitCode);
}

void handleScriptsPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"scripts", "[Scripts]", PageErrorStyle::Inline, "Page Render"});
}

void handleScriptsApi(const Request &, Response &res, const Body &) {
  auto start = std::chrono::steady_clock::now();
  std::string dir = getScriptsDir();
  struct stat st {};
  // Only a missing folder is created; another error, such as denied access, is left for listFolder
  // to report.
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = makeFolders(dir); !made)
      return replyResult(res, 200, "error", "Failed to create scripts directory: " + made.error());
  }
  auto names = listFolder(dir);
  if (!names) return replyResult(res, 200, "error", "Failed to read scripts directory: " + names.error());

  Json scripts = Json::array();
  for (const auto &name : *names) {
    std::string folder = join(dir, name);
    // lstat does not follow links, so a link to a folder is not listed.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = readScriptMetadata(folder);
    if (!text) {
      sayf("[Scripts] Warning: No metadata.json for {}: {}\n", escapeControls(name), escapeControls(text.error()));
      continue;
    }
    auto metadata = parseScriptMetadata(*text);
    if (!metadata) {
      sayf("[Scripts] Warning: Invalid metadata.json for {}: {}\n", escapeControls(name),
           escapeControls(metadata.error()));
      continue;
    }
    auto file = findExecutableScript(folder);
    if (!file) {
      sayf("[Scripts] Warning: No executable script file found for {}\n", escapeControls(name));
      continue;
    }
    scripts.push_back(toJson(ScriptInfo{name, std::move(*metadata), *file}));
  }
  replyJson(res, 200,
            Json{{"status", "success"}, {"message", "Scripts loaded successfully"}, {"data", std::move(scripts)}});
  sayf("[Scripts] List Scripts: {}\n", formatDuration(std::chrono::steady_clock::now() - start));
}

void handleScriptsExecuteApi(const Request &req, Response &res, const Body &body) {
  auto start = std::chrono::steady_clock::now();
  auto text = openPost(req, res, body, ApiStyle::Text);
  if (!text) return;
  auto request = parseScriptExecuteRequest(*text);
  if (!request) return replyResult(res, 400, "error", "Invalid request: " + request.error());
  // An entry "NAME=value" cannot carry a name with "=" or a NUL byte anywhere.
  if (request->Parameters) {
    // This runs before the lookup, so a malformed parameter gets a 400 even when the script does
    // not exist.
    if (auto refused = checkParameters(*request->Parameters)) return replyResult(res, 400, "error", *refused);
  }
  const std::string &id = request->ID;
  // The id becomes part of a path in the next step, so this check must stay ahead of join.
  if (!isValidScriptId(id)) return replyResult(res, 404, "error", "Script not found: " + id);
  std::string folder = join(getScriptsDir(), id);
  auto metadataText = readScriptMetadata(folder);
  // Whatever the read error was, the reply says not found and the reason is dropped.
  if (!metadataText) return replyResult(res, 404, "error", "Script not found: " + id);
  auto metadata = parseScriptMetadata(*metadataText);
  if (!metadata) return replyResult(res, 200, "error", "Invalid metadata: " + metadata.error());
  // Only what metadata.json declares reaches the environment, and never a
  // variable the shell or the loader would act on before the script runs.
  if (request->Parameters) {
    std::vector<std::string> declared;
    for (const auto &p : metadata->Parameters) declared.push_back(p.Name);
    if (auto refused = undeclaredParameter(*request->Parameters, declared))
      return replyResult(res, 400, "error", *refused);
  }
  auto file = findExecutableScript(folder);
  if (!file) return replyResult(res, 200, "error", kNoExecutable);

  // Scripts run side by side, each as a job of its own.
  JobStart what{.kind = "script", .title = metadata->Name.empty() ? id : metadata->Name, .user = requestUser(req)};
  // The lambda owns its path, parameters and metadata, as the locals they come from end with this
  // call. The title was copied into what before this move, and id stays usable below because
  // request->ID is not moved.
  auto job = jobs().start(what, [path = std::move(*file), parameters = std::move(request->Parameters),
                                 meta = std::move(*metadata)](Job &) { return executeScript(path, parameters, meta); });
  if (!job) return replyJobConflict(res, job.error());
  replyResult(res, 200, "success", "Script execution started");
  markJobReply(res, **job);
  sayf("[Scripts] Execute {}: {}\n", escapeControls(id), formatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace vt
