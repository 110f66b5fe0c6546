#include "logs/logs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/http/handler.h"
#include "core/panel/pages.h"
#include "core/system/process.h"
#include "core/system/tool.h"

namespace vt {
namespace {

// Reading a device or a pipe to its end may never finish (or never stop
// growing); tail is only asked for files and folders.
std::optional<std::string> endlessSource(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;  // tail says why
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  return fmt::format("{} is not a regular file", path);
}

std::optional<std::string> realPath(const std::string &path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The path with every link resolved. Where nothing is there at all, the
// folder is resolved (the missing file is then checked against the rules
// where it would be, and reported as not found); a link that leads nowhere (or in circles) is an error naming the
// path as asked.
std::expected<std::string, std::string> resolveLogPath(const std::string &path) {
  if (auto resolved = realPath(path)) return *resolved;
  int error = errno;
  struct stat st {};
  if (error == ENOENT && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto folder = realPath(parentFolder(path)))
      return (*folder == "/" ? "" : *folder) + "/" + std::string(lastElement(path));
  }
  return std::unexpected(fmt::format("cannot open '{}': {}", path, std::strerror(error)));
}

// The reply of a failed read: a JSON text that is not labelled as JSON.
void replyReadError(Response &res, const std::string &error, const std::string &output, std::string_view what = "log") {
  res.status = 200;
  res.setContent(toJsonText(JsonTable{{"data", fmt::format("Error reading {}: {}\n{}", what, error, output)},
                                      {"status", "error"}}),
                 "text/plain; charset=utf-8");
}

// The installed PHP-FPMs: every /etc/php/<version>/fpm with its php-fpm.conf.
std::vector<FpmInstall> installedFpms() {
  std::vector<FpmInstall> found;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/etc/php", ec)) {
    std::string version = entry.path().filename().string();
    if (!std::filesystem::is_directory(entry.path() / "fpm", ec)) continue;
    auto conf = readWholeFile((entry.path() / "fpm" / "php-fpm.conf").string());
    found.push_back({version, conf ? *conf : ""});
  }
  return found;
}

void replyJournal(Response &res, const LogRequest &request) {
  if (request.Unit.find('\0') != std::string::npos) return replyText(res, 400, "Invalid unit: contains a NUL byte");
  if (!request.Unit.empty() && !isJournalUnit(request.Unit))
    return replyText(res, 400, "Invalid unit: a systemd unit name has letters, digits and :_.@- only");
  long long lines = linesToRead(request.Lines);
  if (lines < 0) return replyText(res, 400, "Invalid lines: a count of lines is 0 or more");

  SpawnOptions journal;
  journal.args = {"journalctl"};
  // The name cannot start with "-" (checked above): it is -u's value.
  if (!request.Unit.empty()) journal.args.insert(journal.args.end(), {"-u", request.Unit});
  journal.args.insert(journal.args.end(), {"-n", std::to_string(lines), "--no-pager"});
  journal.newSession = true;
  NewestLines kept;
  std::string errors;
  journal.chunkSize = 64 * 1024;
  journal.onStdoutLine = [&kept](std::string_view piece) { kept.feed(piece); };
  journal.onStderrLine = [&errors](std::string_view piece) {
    if (errors.size() < 64 * 1024) errors += piece;
  };
  ToolRun run = toolOutcome(runProcess(journal));
  if (run.failure) {
    std::string said = lastLines(errors);
    return replyReadError(res, said.empty() ? *run.failure : said, kept.finish(), "journal");
  }
  replyJson(res, 200, JsonTable{{"data", kept.finish()}, {"status", "success"}});
}

}  // namespace

void handleLogSourcesApi(const Request &req, Response &res, const Body &) {
  if (req.method != "GET") return replyText(res, 405, "Method not allowed");
  Json list = Json::array();
  for (const auto &source : logSources(installedFpms())) {
    Json entry{{"label", source.Label}};
    if (source.Journal) {
      entry["journal"] = true;
      entry["unit"] = source.Unit;
    } else {
      entry["path"] = source.Path;
    }
    list.push_back(std::move(entry));
  }
  replyJson(res, 200, Json{{"sources", std::move(list)}, {"status", "success"}});
}

void handleLogsPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"logs", "[Logs]", PageErrorStyle::Plain, "Page Render"});
}

void handleLogsApi(const Request &req, Response &res, const Body &body) {
  auto request = openJsonPost(req, res, body, ApiStyle::Text, parseLogRequest);
  if (!request) return;
  if (request->Source == "journal") return replyJournal(res, *request);
  if (!request->Source.empty() && request->Source != "file")
    return replyText(res, 400, "Invalid source: \"file\" or \"journal\"");
  if (request->Path.find('\0') != std::string::npos) return replyText(res, 400, "Invalid path: contains a NUL byte");
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  std::string cleaned = cleanLogPath(request->Path, cwd);
  if (!isAllowedLogPath(cleaned)) return replyText(res, 403, "Access Denied to this path");
  // Any local user can put a link below /home/ (or a log folder it owns):
  // the rule applies to where the path leads, and tail gets that place.
  auto resolved = resolveLogPath(cleaned);
  if (!resolved) return replyReadError(res, resolved.error(), "");
  const std::string &path = *resolved;
  if (!isAllowedLogPath(path)) return replyText(res, 403, "Access Denied to this path");
  // A file that is not there is said in words, naming the path as asked.
  if (struct stat st{}; stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return replyReadError(res, "File not found: " + cleaned, "");
  if (auto endless = endlessSource(path)) return replyReadError(res, *endless, "");

  SpawnOptions tail;
  tail.args = {"tail", "-n", std::to_string(linesToRead(request->Lines)), "--", path};
  tail.mergeOutput = true;
  tail.newSession = true;
  // Taken in pieces and only the newest 8 MiB kept: a count of millions of
  // lines on a big log would otherwise be held whole.
  NewestLines kept;
  tail.chunkSize = 64 * 1024;
  tail.onStdoutLine = [&kept](std::string_view piece) { kept.feed(piece); };
  auto result = runProcess(tail);
  if (!result) return replyReadError(res, result.error(), "");
  if (auto failure = exitError(*result)) return replyReadError(res, *failure, kept.finish());
  replyJson(res, 200, JsonTable{{"data", kept.finish()}, {"status", "success"}});
}

}  // namespace vt
