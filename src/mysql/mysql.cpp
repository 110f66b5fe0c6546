#include "mysql/mysql.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/fd.h"
#include "core/base/json.h"
#include "core/base/out.h"
#include "core/base/text.h"
#include "core/http/handler.h"
#include "core/http/session.h"
#include "core/panel/actions.h"
#include "core/panel/job_reply.h"
#include "core/panel/pages.h"
#include "core/panel/versions.h"
#include "core/system/accounts.h"
#include "core/system/files.h"
#include "core/system/history.h"
#include "core/system/jobs.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/tool.h"
#include "core/system/unit_events.h"
#include "mysql/console.h"
#include "mysql/tool.h"

namespace vt {
namespace {

constexpr std::string_view kConfigFile = "/etc/mysql/mysql.conf.d/mysqld.cnf";
constexpr std::string_view kFallbackConfigFile = "/etc/mysql/my.cnf";
// The account the database server runs as: the owner of the files it writes.
constexpr std::string_view kServerAccount = "mysql";
// systemctl restart returns once the server has started or failed; crash
// recovery or a large buffer pool can make that take minutes.
constexpr auto kRestartLimit = std::chrono::minutes(5);
constexpr auto kStatusLimit = std::chrono::seconds(10);

struct MySQLActionRequest {
  std::string Action, OldPassword, NewPassword, Database, Username, Password, Host;
  long long Port = 0;
  std::string Filename;
  bool Enabled = false;
  double LongQuery = 0;
  std::string Query, Content, Id;
  bool HasContent = false;  // a "content" member was sent (it may be empty)
};

std::expected<MySQLActionRequest, std::string> decodeRequest(std::string_view text) {
  auto doc = parseJsonObject(text);
  if (!doc) return std::unexpected(doc.error());
  MySQLActionRequest r;
  std::pair<std::string_view, std::string *> texts[] = {{"action", &r.Action},
                                                        {"old_password", &r.OldPassword},
                                                        {"new_password", &r.NewPassword},
                                                        {"database", &r.Database},
                                                        {"username", &r.Username},
                                                        {"password", &r.Password},
                                                        {"host", &r.Host},
                                                        {"filename", &r.Filename},
                                                        {"query", &r.Query},
                                                        {"content", &r.Content},
                                                        {"id", &r.Id}};
  for (auto [key, field] : texts) {
    auto v = memberString(*doc, key);
    if (!v) return std::unexpected(v.error());
    if (*v) *field = std::move(**v);
    if (*v && key == "content") r.HasContent = true;
  }
  auto port = memberInt(*doc, "port");
  if (!port) return std::unexpected(port.error());
  r.Port = port->value_or(0);
  auto enabled = memberBool(*doc, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  r.Enabled = enabled->value_or(false);
  if (const Json *v = findMember(*doc, "long_query"); v && !v->is_null()) {
    if (!v->is_number())
      return std::unexpected(std::string("json: cannot decode ") + v->type_name() +
                             " into field \"long_query\" of type float64");
    r.LongQuery = v->get<double>();
  }
  return r;
}

void reply(Response &res, std::string_view status, std::string_view message, std::optional<Json> data = {}) {
  replyResult(res, 200, status, message, data ? Json{{"data", std::move(*data)}} : Json::object());
}
void success(Response &res, std::string_view message, std::optional<Json> data = {}) {
  reply(res, "success", message, std::move(data));
}
void failure(Response &res, std::string_view message) { reply(res, "error", message); }
// A failure whose message is a fixed sentence: the reason goes beside it in `detail`.
void failure(Response &res, std::string_view message, std::string_view detail) {
  replyResult(res, 200, "error", message, Json{{"detail", detail}});
}

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A name as the server resolves it: a relative one below the working directory.
std::string fullPath(const std::string &name) {
  std::error_code ec;
  auto path = std::filesystem::absolute(name, ec);
  return ec ? name : path.lexically_normal().string();
}

// ---- service ----

bool mysqlActive() {
  SpawnOptions probe;
  probe.args = {"systemctl", "is-active", "--quiet", "mysql"};
  probe.timeLimit = kStatusLimit;
  return !runTool(std::move(probe)).failure;
}

// stop, restart: systemctl's words (and the server's log lines) when it fails,
// in the reply and in the live log.
void serviceAction(Response &res, std::string_view verb, std::string_view done) {
  auto run = runSystemctl(verb, "mysql", verb == "restart" ? kRestartLimit : std::chrono::milliseconds(0));
  unitChanged("mysql");
  if (run.failure) {
    sendLog(fmt::format(">>> Failed to {} MySQL:\n{}", verb, *run.failure));
    return failure(res, fmt::format("Failed to {} MySQL: {}", verb, *run.failure));
  }
  success(res, done);
}

// ---- backup ----

void backup(const MySQLActionRequest &r, Response &res);

// A backup is a job; its request waits for it and answers as before, naming the job.
void backupAsJob(const Request &req, const MySQLActionRequest &r, Response &res) {
  JobStart what{.kind = "mysql-backup", .title = r.Database, .user = requestUser(req)};
  runJobForReply(
      what, [&r](Response &done) { backup(r, done); }, res);
}

void backup(const MySQLActionRequest &r, Response &res) {
  if (r.Database.empty()) return failure(res, "No database specified.");
  std::string name = r.Filename;
  if (name.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    name = defaultBackupName(local);
  }
  auto failed = [&](std::string_view why) { failure(res, "Backup failed: " + std::string(why)); };
  if (holdsNul(name) || holdsNul(r.Database) || holdsNul(r.Username)) return failed(std::strerror(EINVAL));
  // The dump goes to a private file beside the target, renamed into place only when complete.
  std::string temp = name + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  auto options = MySQLOptionFile::create(r.Password);
  if (!options) {
    close(fd);
    unlink(temp.c_str());
    return failed(options.error());
  }
  std::mutex mu;
  std::string errors;
  auto gather = [&](std::string_view line) {
    std::lock_guard lock(mu);
    errors.append(line).append("\n");
  };
  SpawnOptions dump, gzip;
  dump.args = options->toolArgs("mysqldump", r.Username, {"--", r.Database});
  dump.onStderrLine = gather;
  gzip.args = {"gzip"};
  gzip.onStderrLine = gather;
  gzip.stdoutFd = fd;  // handed over
  auto ran = runPipeline(dump, gzip);
  for (const auto *child : {&ran.first, &ran.second})
    if (!*child) gather(child->error());
  bool ok = ran.first && ran.second && !exitError(*ran.first) && !exitError(*ran.second);
  if (ok && std::rename(temp.c_str(), name.c_str()) != 0) {
    gather(std::strerror(errno));
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    errors = lastLines(errors);
    sendLog(">>> Backup of " + escapeControls(r.Database) + " failed:\n" + errors);
    return failed(errors);
  }
  std::string path = fullPath(name);
  sendLog(">>> Backup of " + escapeControls(r.Database) + " saved to " + escapeControls(path));
  // The name as used; where it went, in full, in data.path.
  success(res, "Saved to " + name, Json{{"path", path}});
}

// The backups of the backups folder (the working directory, where a backup
// named without a folder lands): its regular files whose names end in ".gz",
// newest first. A file being written is still "NAME.XXXXXX" and is left out.
void listBackups(Response &res) {
  std::error_code ec;
  auto folder = std::filesystem::current_path(ec);
  if (ec) return failure(res, "Could not list backups: " + ec.message());
  struct Backup {
    std::string name;
    long long size;
    long long modified;
  };
  std::vector<Backup> found;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    // lstat: a link is no backup made here.
    if (!name.ends_with(".gz") || lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({std::move(name), static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtime)});
  }
  if (ec) return failure(res, "Could not list backups in " + folder.string() + ": " + ec.message());
  std::ranges::sort(found, [](const Backup &a, const Backup &b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
  });
  Json list = Json::array();
  for (const auto &b : found)
    list.push_back(
        Json{{"name", b.name}, {"path", (folder / b.name).string()}, {"size", b.size}, {"modified", b.modified}});
  success(res, "", Json{{"folder", folder.string()}, {"backups", std::move(list)}});
}

// ---- configuration ----

std::string configPath() {
  struct stat st {};
  if (stat(std::string(kConfigFile).c_str(), &st) != 0 && errno == ENOENT) return std::string(kFallbackConfigFile);
  return std::string(kConfigFile);
}

// Restarts the server and waits for systemctl to say how it went (5 minutes at
// most); true when the server is running afterwards, however long it took.
// `why` gets its complaint.
bool restartServer(std::string *why = nullptr) {
  auto run = runSystemctl("restart", "mysql", kRestartLimit);
  unitChanged("mysql");
  if (mysqlActive()) return true;
  if (!why) return false;
  // The server's own complaint is in the unit's last log lines.
  SpawnOptions status;
  status.args = {"systemctl", "status", "mysql", "--no-pager", "-l"};
  status.mergeOutput = true;
  status.timeLimit = kStatusLimit;
  std::string errors;
  if (auto s = runProcess(status)) {
    forEachLine(s->out, [&](std::string_view line) {
      if (auto at = line.find("[ERROR]"); at != std::string_view::npos) errors.append(line.substr(at)).append("\n");
    });
  }
  if (errors.empty()) errors = run.timedOut ? "the restart took longer than 5 minutes" : run.failure.value_or("");
  while (!errors.empty() && errors.back() == '\n') errors.pop_back();
  *why = errors;
  return false;
}

// The file whose history is kept: a link is replaced through (my.cnf is one on
// Debian), so its versions are those of its target.
bool newestVersionIs(const std::string &path, const std::string &content) {
  auto versions = listVersions(path);
  if (versions.empty()) return false;
  auto newest = readVersion(path, versions.front().id);
  return newest && *newest == content;
}

void saveConfig(const MySQLActionRequest &r, Response &res) {
  if (!r.HasContent) return replyText(res, 400, "content is required");
  if (trimBlanks(r.Content).empty()) return replyText(res, 400, "Refusing to save an empty configuration");
  std::string path = configPath();
  struct stat st {};
  bool existed = stat(path.c_str(), &st) == 0;
  auto before = readWholeFile(path);
  // What cannot be read could not be put back: such a file is not replaced.
  if (existed && !before) return failure(res, "Failed to save config.", before.error());
  ReplaceOptions options;
  // The replaced text is kept as a previous version unless it is already the
  // newest one (as after a save that was put back).
  options.keepVersion = !existed || !newestVersionIs(path, *before);
  if (auto saved = replaceFile(path, r.Content, options); !saved)
    return failure(res, "Failed to save config.", saved.error());
  std::string why;
  if (restartServer(&why)) return success(res, "Config saved and MySQL restarted.");
  // The server refused the new configuration: the old one goes back and the
  // server with it. The refused text is not kept as a version.
  if (existed) (void)replaceFile(path, *before);
  else unlink(path.c_str());
  restartServer();
  failure(res, "Failed to save config.", "MySQL did not start with it; the previous configuration is back. " + why);
}

// ---- root password ----

void changePassword(const MySQLActionRequest &r, Response &res) {
  SpawnOptions o;
  o.mergeOutput = true;
  o.input = setPasswordStatement(r.NewPassword);
  auto ran = runMySQLTool("mysql", "root", r.OldPassword, {}, o);
  if (ran && !exitError(*ran)) return success(res, "Password changed.");
  std::string out = ran ? ran->out : ran.error();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  failure(res, "Failed: " + out);
}

void explain(const MySQLActionRequest &r, Response &res) {
  if (r.Database.empty()) return failure(res, "Database required for EXPLAIN.");
  SpawnOptions o;
  o.mergeOutput = true;
  auto run = toolOutcome(
      runMySQLTool("mysql", "root", r.Password, {"-D", r.Database, "-e", explainStatement(r.Query), "-t"}, o));
  if (run.failure) return failure(res, *run.failure);
  success(res, run.out);
}

// ---- slow query log ----

Json toJson(const SlowQueryEntry &e) {
  return Json{{"time", e.Time},          {"query_time", e.QueryTime},       {"lock_time", e.LockTime},
              {"rows_sent", e.RowsSent}, {"rows_examined", e.RowsExamined}, {"query", e.Query}};
}

void setSlowConfig(const MySQLActionRequest &r, Response &res) {
  std::string enable = std::string("SET GLOBAL slow_query_log = '") + (r.Enabled ? "ON" : "OFF") + "';";
  std::string threshold = "SET GLOBAL long_query_time = " + formatLongQueryTime(r.LongQuery) + ";";
  for (const auto &statement : {enable, threshold}) {
    auto run = toolOutcome(runMySQLTool("mysql", "root", r.Password, {"-e", statement}));
    if (run.failure) return failure(res, "Failed to update config: " + *run.failure);
  }
  success(res, "Config updated.");
}

void getSlowLog(const MySQLActionRequest &r, Response &res) {
  std::string path = slowLogPath(getSlowLogConfig(r.Password));
  if (path.empty()) return failure(res, "Could not determine log file path.");
  Json entries = Json::array();
  for (const auto &e : parseSlowLog(path)) entries.push_back(toJson(e));
  success(res, "", entries);
}

// Empties the log the server names, which any account allowed to set global
// variables can point anywhere: only a regular file that the server's own
// account owns is emptied. A missing file is left missing: made here it would
// be root's, and the server could never write it.
void clearSlowLog(const MySQLActionRequest &r, Response &res) {
  std::string path = slowLogPath(getSlowLogConfig(r.Password));
  if (path.empty()) return failure(res, "Could not determine log file path.");
  if (holdsNul(path)) return failure(res, "Could not clear " + path + ": " + std::strerror(EINVAL));
  // No O_CREAT, no O_TRUNC before the checks; O_NOFOLLOW: a link is not
  // followed; O_NONBLOCK: a path that names a pipe must not hold the request.
  Fd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return success(res, "Log cleared.");
    if (errno == ELOOP) return failure(res, "Refusing to clear " + path + ": it is a symbolic link.");
    return failure(res, "Could not clear " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd.fd, &st) != 0) return failure(res, "Could not clear " + path + ": " + std::strerror(errno));
  auto server = lookupAccount(std::string(kServerAccount));
  if (!S_ISREG(st.st_mode) || !server || st.st_uid != server->uid)
    return failure(
        res, "Refusing to clear " + path + ": it is not a regular file owned by " + std::string(kServerAccount) + ".");
  if (ftruncate(fd.fd, 0) != 0) return failure(res, "Could not clear " + path + ": " + std::strerror(errno));
  success(res, "Log cleared.");
}

// ---- console ----

Json names(const std::vector<std::vector<std::optional<std::string>>> &rows, bool skipSystem) {
  Json out = Json::array();
  for (const auto &row : rows) {
    if (row.empty() || !row[0]) continue;
    const std::string &name = *row[0];
    if (skipSystem &&
        (name == "information_schema" || name == "mysql" || name == "performance_schema" || name == "sys"))
      continue;
    out.push_back(Json{{"name", name}});
  }
  return out;
}

void consoleConnect(const Request &req, const MySQLActionRequest &r, Response &res) {
  MySQLAddress address{r.Host.empty() ? "localhost" : r.Host, r.Port == 0 ? 3306 : r.Port,
                       r.Username.empty() ? "root" : r.Username, r.Password};
  auto token = getCookie(req, kSessionCookie);
  if (!token) return failure(res, "Not authenticated");
  if (auto refused = checkMySQLAddress(address)) return failure(res, "Connection failed: " + *refused);
  auto handle = std::make_shared<MySQLHandle>(std::move(address));
  // The first connection is opened and pinged now, and kept for the next operation.
  if (auto lease = handle->acquire(); !lease) return failure(res, "Authentication failed: " + lease.error());
  setMySQLSession(*token, std::move(handle));
  success(res, "Connected successfully");
}

void console(const Request &req, const MySQLActionRequest &r, Response &res) {
  auto token = getCookie(req, kSessionCookie).value_or("");
  if (r.Action == "console_connect") return consoleConnect(req, r, res);
  if (r.Action == "console_disconnect") {
    closeMySQLSession(token);
    return success(res, "Disconnected");
  }
  auto handle = getMySQLSession(token);
  if (!handle) return failure(res, "Not connected to MySQL");
  auto statement = [&](const std::string &sql) { return runMySQLStatement(*handle, sql); };
  const std::string &a = r.Action;
  if (a == "console_list_databases") {
    auto rows = statement("SHOW DATABASES");
    return rows ? success(res, "", names(*rows, true)) : failure(res, rows.error());
  }
  if (a == "console_list_tables") {
    if (r.Database.empty()) return failure(res, "Database name required");
    auto rows = statement("SHOW TABLES FROM " + quoteIdentifier(r.Database));
    return rows ? success(res, "", names(*rows, false)) : failure(res, rows.error());
  }
  if (a == "console_table_data" || a == "console_table_structure") {
    if (r.Database.empty() || r.Query.empty()) return failure(res, "Database and table name required");
    std::string table = quoteIdentifier(r.Database) + "." + quoteIdentifier(r.Query);
    if (a == "console_table_data")
      return success(res, "", toJson(executeMySQLQuery(*handle, "SELECT * FROM " + table + " LIMIT 100")));
    auto rows = statement("DESCRIBE " + table);
    if (!rows) return failure(res, rows.error());
    Json columns = Json::array();
    for (const auto &row : *rows) {
      if (row.size() != 6) continue;
      Json c = Json::object();
      const char *keys[] = {"field", "type", "null", "key", "default", "extra"};
      for (std::size_t i = 0; i < 6; ++i) c[keys[i]] = row[i].value_or("");
      columns.push_back(std::move(c));
    }
    return success(res, "", columns);
  }
  if (a == "console_run_query") {
    if (r.Query.empty()) return failure(res, "Query is required");
    if (!isReadOnlyStatement(r.Query))
      return failure(res, "Only SELECT, SHOW, DESCRIBE, and EXPLAIN queries are allowed");
    return success(res, "", toJson(executeMySQLQuery(*handle, r.Query)));
  }
  bool create = a == "console_create_database";
  if (r.Database.empty()) return failure(res, "Database name required");
  auto done = statement((create ? "CREATE DATABASE " : "DROP DATABASE ") + quoteIdentifier(r.Database));
  if (!done) return failure(res, done.error());
  success(res, create ? "Database created" : "Database dropped");
}

using MySQLHandler = void (*)(const Request &, const MySQLActionRequest &, Response &);
using R = const MySQLActionRequest &;

constexpr Action<MySQLHandler> kMySQLActions[] = {
    {.name = "status",
     .handler = [](const Request &, R, Response &res) { success(res, "", mysqlActive() ? "active" : "inactive"); },
     .readOnly = true},
    {.name = "stop",
     .handler = [](const Request &, R, Response &res) { serviceAction(res, "stop", "MySQL stopped."); }},
    {.name = "restart",
     .handler = [](const Request &, R, Response &res) { serviceAction(res, "restart", "MySQL restarted."); }},
    {.name = "backup", .handler = backupAsJob},
    {.name = "list_backups", .handler = [](const Request &, R, Response &res) { listBackups(res); }, .readOnly = true},
    {.name = "explain", .handler = [](const Request &, R r, Response &res) { explain(r, res); }},
    {.name = "read_config",
     .handler =
         [](const Request &, R, Response &res) {
           // The editor names the file it shows.
           std::string path = configPath();
           auto text = readWholeFile(path);
           text ? success(res, *text, Json{{"path", path}}) : failure(res, "Could not read config file.");
         },
     .readOnly = true},
    {.name = "save_config", .handler = [](const Request &, R r, Response &res) { saveConfig(r, res); }},
    {.name = "versions",
     .handler = [](const Request &, R, Response &res) { replyVersions(res, configPath()); },
     .readOnly = true},
    {.name = "read_version",
     .handler =
         [](const Request &, R r, Response &res) {
           if (replyReadVersion(res, configPath(), r.Id)) failure(res, "No such version");
         },
     .readOnly = true},
    {.name = "change_password", .handler = [](const Request &, R r, Response &res) { changePassword(r, res); }},
    {.name = "get_slow_config",
     .handler =
         [](const Request &, R r, Response &res) {
           auto c = getSlowLogConfig(r.Password);
           success(res, "",
                   Json{{"enabled", c.Enabled}, {"long_query_time", c.LongQueryTime}, {"log_file", c.LogFile}});
         },
     .readOnly = true},
    {.name = "set_slow_config", .handler = [](const Request &, R r, Response &res) { setSlowConfig(r, res); }},
    {.name = "get_slow_log",
     .handler = [](const Request &, R r, Response &res) { getSlowLog(r, res); },
     .readOnly = true},
    {.name = "clear_slow_log", .handler = [](const Request &, R r, Response &res) { clearSlowLog(r, res); }},
    {.name = "console_connect", .handler = console},
    {.name = "console_disconnect", .handler = console},
    {.name = "console_list_databases", .handler = console, .readOnly = true},
    {.name = "console_list_tables", .handler = console, .readOnly = true},
    {.name = "console_table_data", .handler = console, .readOnly = true},
    {.name = "console_table_structure", .handler = console, .readOnly = true},
    {.name = "console_run_query", .handler = console},
    {.name = "console_create_database", .handler = console},
    {.name = "console_drop_database", .handler = console},
};

}  // namespace

ReadOnlyActions mysqlReadOnlyActions() { return readOnlyActions(kMySQLActions); }

MySQLSlowLogConfig getSlowLogConfig(const std::string &rootPassword) {
  auto ran = runMySQLTool("mysql", "root", rootPassword, {"-e", std::string(kSlowLogVariablesQuery), "-N", "-s"});
  return parseSlowLogVariables(ran ? ran->out : std::string());
}

std::vector<SlowQueryEntry> parseSlowLog(const std::string &path) {
  struct stat st {};
  // Only a regular file: a device or a pipe could be endless.
  if (holdsNul(path) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return parseSlowLog(in);
}

void handleMySQLPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"mysql", "[MySQL]", PageErrorStyle::Inline, "Page Render"});
}

void handleMySQLApi(const Request &req, Response &res, const Body &body) {
  auto request = openJsonPost(req, res, body, ApiStyle::Text, decodeRequest);
  if (!request) return;
  if (!dispatchAction(kMySQLActions, request->Action, req, *request, res)) replyText(res, 400, "Unknown action");
}

}  // namespace vt
