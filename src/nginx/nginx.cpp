#include "nginx/nginx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/duration.h"
#include "core/base/fd.h"
#include "core/base/out.h"
#include "core/base/text.h"
#include "core/http/content.h"
#include "core/http/handler.h"
#include "core/http/session.h"
#include "core/panel/actions.h"
#include "core/panel/job_reply.h"
#include "core/panel/pages.h"
#include "core/panel/versions.h"
#include "core/system/accounts.h"
#include "core/system/command.h"
#include "core/system/files.h"
#include "core/system/history.h"
#include "core/system/jobs.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/tool.h"
#include "core/system/unit_events.h"
#include "nginx/acme.h"
#include "nginx/acme_run.h"
#include "nginx/status_cache.h"

namespace vt {
namespace {

NginxStatusCache nginxStatusCache;
// Every change to site files, certificates and keys; held around the file
// changes only, never across a reload, so a save never waits for one.
std::mutex siteFilesLock;
std::mutex hostsLock;

constexpr auto kReloadLimit = std::chrono::seconds(5);
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kTestLimit = std::chrono::seconds(10);
// Temporary files of sites-available are made in its parent: the status
// lists every entry of the folder.
constexpr std::string_view kSiteTempDir = "/etc/nginx";

std::string errnoText(std::string_view what, const std::string &path, int error) {
  return fmt::format("{} {}: {}", what, path, std::error_code(error, std::generic_category()).message());
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A site is there when its configuration file is, even as a dangling link.
bool siteExists(const std::string &domain) {
  struct stat st {};
  return lstat(siteConfigPath(domain).c_str(), &st) == 0;
}

// Why the web root of a new site cannot be used, or nothing: it is a folder,
// or it is missing and the request asks for it to be made.
std::optional<std::string> checkWebRoot(const NginxActionRequest &request) {
  const std::string &root = request.Root;
  struct stat st {};
  if (stat(root.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fmt::format("Invalid root: {} is not a folder", root);
    return std::nullopt;
  }
  if (errno != ENOENT) return fmt::format("Invalid root: {}", errnoText("stat", root, errno));
  if (request.CreateRoot) return std::nullopt;
  return fmt::format("Invalid root: {} does not exist; tick \"create it\" to have it made", root);
}

// Makes a missing web root, owned by the account that user-level commands run
// as (its own group), mode 0755; missing folders above it are made as mkdir -p
// makes them. Nothing when the folder is there; else why it could not be made.
std::optional<std::string> makeWebRoot(const std::string &root, const std::string &sessionUser) {
  struct stat st {};
  if (stat(root.c_str(), &st) == 0) return std::nullopt;
  std::string name = resolveUserShell(sessionUser).account;
  auto account = lookupAccount(name);
  if (!account) return fmt::format("Could not create the web root {}: {}", root, account.error());
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(root).parent_path(), error);
  if (error) return fmt::format("Could not create the web root {}: {}", root, error.message());
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
    return fmt::format("Could not create the web root {}", errnoText("mkdir", root, errno));
  // The folder itself, never what a link put in its place would name.
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return fmt::format("Could not create the web root {}", errnoText("open", root, errno));
  if (fchown(dir.fd, account->uid, account->gid) != 0 || fchmod(dir.fd, 0755) != 0)
    return fmt::format("Could not create the web root {}", errnoText("chown", root, errno));
  sendLog(fmt::format("Created the web root {} (owner {})", root, account->name));
  return std::nullopt;
}

// nginx -t's words, one log line each.
void sendLines(std::string_view text) {
  forEachLine(text, [](std::string_view line) { sendLog(std::string(line)); });
}

// A reload after a site change: nginx -t passed just before, so a failure
// here is rare; its words go to the live log.
void reloadQuietly() {
  auto run = runSystemctl("reload", "nginx", kReloadLimit);
  if (!run.failure) return;
  sendLog("Failed to reload Nginx. Check configuration.");
  sendLines(*run.failure);
}

// A site file the panel rewrites keeps its previous version; putting an old
// text back after nginx refused the new one keeps none (the refused text is
// not worth keeping).
ReplaceOptions siteFileOptions(bool keep = true) {
  ReplaceOptions options;
  options.modeIfNew = 0644;
  options.tempDir = std::string(kSiteTempDir);
  options.keepVersion = keep;
  return options;
}

// Makes a self-signed certificate and key; the error is openssl's output.
std::expected<void, std::string> generateCertificate(const std::string &domain) {
  std::string key = keyPath(domain);
  // openssl keeps the mode of a key file it overwrites.
  if (exists(key)) chmod(key.c_str(), 0600);
  SpawnOptions options;
  options.args = certCommand(domain);
  options.mergeOutput = true;
  options.newSession = true;
  auto result = runProcess(options);
  if (exists(key)) chmod(key.c_str(), 0600);
  if (!result) return std::unexpected(result.error());
  if (exitError(*result)) return std::unexpected(result->out);
  return {};
}

// `nginx -t` on the configuration as it now stands: its output when it
// refuses it; nothing when it accepts it or when nginx cannot be run.
std::optional<std::string> nginxRefuses() {
  SpawnOptions options;
  options.args = {"nginx", "-t"};
  options.mergeOutput = true;
  options.newSession = true;
  options.timeLimit = kTestLimit;
  auto result = runProcess(options);
  if (!result || !exitError(*result)) return std::nullopt;
  std::string out = result->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? *exitError(*result) : out;
}

// What the site's certificate says: the one its file names (ssl_certificate),
// else the one a deployment puts at the certificate path.
void addCertificateFields(Json &site, const std::string &domain, std::int64_t now) {
  auto config = readWholeFile(siteConfigPath(domain));
  std::optional<std::string> named = config ? namedCertificate(*config) : std::nullopt;
  std::string path = named ? *named : certPath(domain);
  site["https_redirect"] = config && hasHttpsRedirect(*config);
  site["acme"] = named && isAcmeCertPath(*named) && exists(*named);
  // The file is named by a configuration anyone may have edited: a device or
  // a huge file is never read.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return;
  auto pem = readWholeFile(path);
  if (!pem) return;
  auto info = parseCertificate(*pem);
  if (!info) return;
  // has_ssl stays what it says (a certificate at the deployment's path); a
  // certificate named elsewhere (an ACME one) shows through cert_issuer and acme.
  site["cert_issuer"] = info->issuer;
  site["cert_self_signed"] = info->selfSigned;
  site["cert_expires"] = rfc3339(info->notAfter);
  site["cert_days_left"] = daysLeft(info->notAfter, now);
}

// Whether certificates can be got (certbot installed, an e-mail address set)
// and renewed (certbot's timer enabled).
Json acmeSetupJson() {
  Json setup{{"certbot", findExecutable("certbot").has_value()}, {"email_set", !appConfig.AcmeEmail.empty()}};
  SpawnOptions probe;
  probe.args = {"systemctl", "is-enabled", "--", "certbot.timer"};
  probe.timeLimit = kProbeLimit;
  auto run = runTool(std::move(probe));
  std::string_view word = trimBlanks(run.out);
  if (auto nl = word.find('\n'); nl != std::string_view::npos) word = word.substr(0, nl);
  setup["timer"] = word.empty() ? std::string("not-found") : std::string(word);
  return setup;
}

std::string buildStatusReply() {
  Json reply;
  SpawnOptions probe;
  probe.args = {"systemctl", "is-active", "--quiet", "nginx"};
  probe.timeLimit = kProbeLimit;
  reply["status"] = runTool(std::move(probe)).failure ? "inactive" : "active";
  std::vector<std::string> names;
  if (DIR *dir = opendir(std::string(kSitesAvailable).c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  Json sites = Json::array();
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto &name : names) {
    if (name == "default") continue;
    Json site{{"domain", name}, {"enabled", exists(siteEnabledPath(name))}, {"has_ssl", exists(certPath(name))}};
    addCertificateFields(site, name, now);
    sites.push_back(std::move(site));
  }
  reply["sites"] = std::move(sites);
  reply["acme_setup"] = acmeSetupJson();
  // The default site is never listed; whether nginx serves it is told apart.
  reply["default_enabled"] = exists(siteEnabledPath("default"));
  return toJsonText(reply);
}

void replyStatusWord(Response &res, std::string_view word) { replyJson(res, 200, Json{{"status", word}}); }

void serveCertificate(const Request &req, Response &res, const std::string &domain) {
  int fd = open(certPath(domain).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return replyText(res, 404, "Certificate not found");
  }
  res.setHeader("Content-Disposition", fmt::format("attachment; filename=\"{}.crt\"", domain));
  ContentInfo info;
  info.contentType = "application/x-x509-ca-cert";
  info.lastModified = st.st_mtim.tv_sec;
  serveFile(req, res, fd, static_cast<std::uint64_t>(st.st_size), info);
}

// A file as it was before a change, so that the change can be undone.
struct Snapshot {
  std::string path;
  std::optional<std::string> content;  // nullopt: there was no file
};

Snapshot snapshot(std::string path) {
  auto content = readWholeFile(path);
  return {std::move(path), content ? std::optional(std::move(*content)) : std::nullopt};
}

void putBack(const Snapshot &before, ReplaceOptions options) {
  if (before.content) (void)replaceFile(before.path, *before.content, options);
  else unlink(before.path.c_str());
}

// The outcome of a change checked with `nginx -t` before and after it: a
// change is refused only when it is what broke the configuration. One broken
// site must not block the saves of every other, so a configuration that was
// already refused before keeps the change, and the admin is told what breaks it.
struct CheckedChange {
  std::optional<std::string> refused;        // nginx -t's words after the change; it was undone
  std::optional<std::string> alreadyBroken;  // nginx -t's words before the change; it was kept
};

// nginx -t names a file as `"PATH"` (it cannot open it) or `in PATH:LINE`.
bool namesFile(std::string_view words, const std::string &path) {
  for (std::size_t at = words.find(path); at != std::string_view::npos; at = words.find(path, at + 1)) {
    char next = at + path.size() < words.size() ? words[at + path.size()] : '\0';
    if (next == '"' || next == ':') return true;
  }
  return false;
}

// A configuration broken before only by the site being changed (its link left
// dangling, or its own file refused) was not broken by another site: the
// change must pass the check like any other.
CheckedChange judgeChange(const std::string &domain, const std::optional<std::string> &before,
                          std::optional<std::string> after) {
  if (!after) return {};
  bool brokenByThisSite =
      before && (namesFile(*before, siteEnabledPath(domain)) || namesFile(*before, siteConfigPath(domain)));
  if (!before || brokenByThisSite) return {std::move(after), std::nullopt};
  return {std::nullopt, *before};
}

struct SaveOutcome {
  std::optional<std::string> writeError;
  CheckedChange check;
};

// save: the new text replaces the file (its old text kept as a version);
// when the save is what makes nginx refuse the configuration, the old file
// is put back and nginx keeps running on it.
SaveOutcome saveSite(const NginxActionRequest &request) {
  std::lock_guard lock(siteFilesLock);
  auto before = nginxRefuses();
  Snapshot previous = snapshot(siteConfigPath(request.Domain));
  if (auto written = replaceFile(previous.path, request.Content, siteFileOptions()); !written)
    return {written.error(), {}};
  CheckedChange check = judgeChange(request.Domain, before, nginxRefuses());
  if (check.refused) putBack(previous, siteFileOptions(false));
  return {std::nullopt, std::move(check)};
}

}  // namespace

SiteEdit editSiteConfig(const std::string &domain, const SiteEditFn &edit) {
  auto failed = [](std::string why) {
    SiteEdit result;
    result.error = std::move(why);
    return result;
  };
  std::lock_guard lock(siteFilesLock);
  std::string path = siteConfigPath(domain);
  auto config = readWholeFile(path);
  if (!config) return failed(config.error());
  auto updated = edit(*config);
  if (!updated) return failed(updated.error());
  if (*updated == *config) return {};
  auto before = nginxRefuses();
  Snapshot previous{path, *config};
  if (auto written = replaceFile(path, *updated, siteFileOptions()); !written) return failed(written.error());
  CheckedChange check = judgeChange(domain, before, nginxRefuses());
  if (check.refused) {
    putBack(previous, siteFileOptions(false));
    return failed(fmt::format("nginx refused the change, which was undone:\n{}", *check.refused));
  }
  SiteEdit result;
  result.changed = true;
  result.alreadyBroken = std::move(check.alreadyBroken);
  return result;
}

std::optional<std::string> reloadNginx() {
  auto run = runSystemctl("reload", "nginx");
  if (!run.failure) return std::nullopt;
  sendLog("Failed to reload Nginx. Check configuration.");
  sendLines(*run.failure);
  return run.failure;
}

namespace {

// Enables or disables a site; the error says why nothing was changed.
std::optional<std::string> toggleSite(const std::string &domain) {
  std::string link = siteEnabledPath(domain);
  std::lock_guard lock(siteFilesLock);
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    // A file of someone else's making is left alone, and the admin is told.
    if (S_ISDIR(st.st_mode)) return fmt::format("{} is a folder, not a link; not changed", link);
    if (!S_ISLNK(st.st_mode)) return fmt::format("{} is a file, not a link; not changed", link);
    bool reachable = exists(link);
    if (unlink(link.c_str()) != 0) return errnoText("unlink", link, errno);
    if (reachable) return std::nullopt;  // disabled; a dangling link is made afresh below
  }
  if (symlink(siteConfigPath(domain).c_str(), link.c_str()) != 0) return errnoText("symlink", link, errno);
  return std::nullopt;
}

void deleteSite(const std::string &domain) {
  std::lock_guard lock(siteFilesLock);
  for (const auto &path : {siteEnabledPath(domain), siteConfigPath(domain), certPath(domain), keyPath(domain)})
    unlink(path.c_str());
}

// A deployment or a certificate runs as a job; it succeeded when it said so
// (a line starting with one of `success`).
std::expected<std::shared_ptr<Job>, JobConflict> startTask(const Request &req, std::string kind, std::string title,
                                                           std::function<JobEnd()> task) {
  JobStart what{.kind = std::move(kind), .title = std::move(title), .user = requestUser(req)};
  return jobs().start(what, [task = std::move(task)](Job &) {
    JobEnd end = task();
    nginxStatusCache.clear();
    return end;
  });
}

// The reply of a request that started a task: as before, with the job named.
void replyStarted(Response &res, const std::expected<std::shared_ptr<Job>, JobConflict> &job,
                  const std::function<void()> &reply) {
  if (!job) return replyJobConflict(res, job.error());
  reply();
  markJobReply(res, **job);
}

// Why a Let's Encrypt certificate cannot be asked for now, or nothing.
std::optional<std::string> acmeRefusal() {
  if (auto problem = acmeSettingsProblem(acmeSettings())) return problem;
  if (!findExecutable("certbot"))
    return "certbot is not installed: install it from the dashboard (Web Server), then try again";
  return std::nullopt;
}

// A deployment runs as an nginx-deploy job; with a certificate from the ACME
// server it is an nginx-ssl job, which succeeded when the certificate is in place.
std::expected<std::shared_ptr<Job>, JobConflict> startDeployment(const Request &req,
                                                                 const NginxActionRequest &request) {
  if (request.SSLMode == kAcmeMode)
    return startTask(req, "nginx-ssl", request.Domain, [request] { return runNginxCreate(request); });
  return startTask(req, "nginx-deploy", request.Domain, [request] { return runNginxCreate(request); });
}

bool usesDomain(std::string_view action) {
  for (std::string_view a : {"read", "save", "create", "delete", "toggle", "ssl_info", "enable_ssl", "download_cert",
                             "versions", "read_version", "renew_cert", "https_redirect"})
    if (action == a) return true;
  return false;
}

}  // namespace

void forgetNginxStatus(std::string_view unit) {
  if (serviceName(unit) == "nginx") nginxStatusCache.clear();
}

void handleNginxPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"nginx", "[Nginx]", PageErrorStyle::Inline, "Page Render"});
}

namespace {

// What an action works on: the request as sent and decoded, and the reply.
struct NginxCall {
  const Request &req;
  Response &res;
  const NginxActionRequest &request;
  const std::string &domain;
};

// An action answers the request itself; it returns true when it ran to its
// end (its duration is then printed), false when it stopped at a refusal or a
// failure, or answered from the status cache.
using NginxHandler = bool (*)(NginxCall &);

bool readSite(NginxCall &c) {
  auto content = readWholeFile(siteConfigPath(c.domain));
  if (!content) return replyText(c.res, 500, "Could not read file"), false;
  replyJson(c.res, 200, Json{{"content", *content}});
  return true;
}

bool saveSiteAction(NginxCall &c) {
  // Without a content member the save would empty the file.
  if (!c.request.HasContent) return replyText(c.res, 400, "content is required"), false;
  auto outcome = saveSite(c.request);
  if (outcome.writeError) {
    // The reply is the fixed sentence; the reason goes to the live log.
    sendLog(fmt::format(">>> Failed to save {}: {}", siteConfigPath(c.domain), *outcome.writeError));
    return replyText(c.res, 500, "Failed to save file"), false;
  }
  if (outcome.check.refused) {
    replyError(c.res, 200, *outcome.check.refused);
  } else {
    reloadQuietly();
    nginxStatusCache.clear();
    Json reply{{"status", "saved"}};
    if (outcome.check.alreadyBroken)
      reply["warning"] =
          fmt::format("The nginx configuration was already broken before this save:\n{}", *outcome.check.alreadyBroken);
    replyJson(c.res, 200, reply);
  }
  return true;
}

bool versions(NginxCall &c) {
  replyVersions(c.res, siteConfigPath(c.domain));
  return true;
}

bool readSiteVersion(NginxCall &c) {
  if (auto missing = replyReadVersion(c.res, siteConfigPath(c.domain), c.request.Id))
    return replyError(c.res, 200, *missing), false;
  return true;
}

bool create(NginxCall &c) {
  auto job = startDeployment(c.req, c.request);
  replyStarted(c.res, job, [&] { replyStatusWord(c.res, "creating"); });
  return true;
}

bool remove(NginxCall &c) {
  deleteSite(c.domain);
  deleteAcmeCertificate(c.domain);
  reloadQuietly();
  nginxStatusCache.clear();
  replyStatusWord(c.res, "deleted");
  return true;
}

bool toggle(NginxCall &c) {
  if (auto refused = toggleSite(c.domain)) return replyError(c.res, 200, *refused), false;
  reloadQuietly();
  nginxStatusCache.clear();
  replyStatusWord(c.res, "toggled");
  return true;
}

bool status(NginxCall &c) {
  if (c.request.Content != "refresh") {
    if (auto cached = nginxStatusCache.get()) {
      c.res.status = 200;
      c.res.setContent(std::move(*cached), "application/json");
      return false;
    }
  }
  auto generation = nginxStatusCache.generation();
  std::string reply = buildStatusReply();
  nginxStatusCache.store(reply, generation);
  c.res.status = 200;
  c.res.setContent(std::move(reply), "application/json");
  return true;
}

bool changeService(NginxCall &c) {
  const std::string &action = c.request.Action;
  auto run = runSystemctl(action, "nginx");
  unitChanged("nginx");
  if (run.failure) {
    sendLog(fmt::format(">>> Failed to {} Nginx:", action));
    sendLines(*run.failure);
    return replyError(c.res, 200, *run.failure), false;
  }
  // Said on the live log too, so that every open page follows nginx's state.
  sendLog(fmt::format(">>> Nginx {}", action == "restart" ? "restarted" : "stopped"));
  replyStatusWord(c.res, action == "restart" ? "restarted" : "stopped");
  return true;
}

bool sslInfo(NginxCall &c) {
  replyJson(c.res, 200, Json{{"has_ssl", exists(certPath(c.domain))}, {"cert_path", certPath(c.domain)}});
  return true;
}

bool enableSSL(NginxCall &c) {
  std::string domain = c.domain;
  if (c.request.SSLMode == kAcmeMode) {
    if (auto refused = acmeRefusal()) return replyText(c.res, 400, *refused), false;
    if (!siteExists(domain)) return replyText(c.res, 404, fmt::format("Site {} not found", domain)), false;
    auto job = startTask(c.req, "nginx-ssl", domain,
                         [domain, settings = acmeSettings()] { return runAcmeCertificate(domain, settings); });
    replyStarted(c.res, job, [&] { replyStatusWord(c.res, "enabling"); });
    return true;
  }
  auto job = startTask(c.req, "nginx-ssl", domain, [domain] { return runEnableSSL(domain); });
  replyStarted(c.res, job, [&] { replyStatusWord(c.res, "enabling"); });
  return true;
}

bool renewCert(NginxCall &c) {
  std::string domain = c.domain;
  if (!exists(acmeRenewalPath(domain)))
    return replyText(c.res, 400, fmt::format("{} has no certificate from certbot to renew", domain)), false;
  auto job = startTask(c.req, "nginx-ssl", domain,
                       [domain, settings = acmeSettings()] { return runAcmeRenew(domain, settings); });
  replyStarted(c.res, job, [&] { replyStatusWord(c.res, "renewing"); });
  return true;
}

bool httpsRedirect(NginxCall &c) {
  const std::string &domain = c.domain;
  if (!c.request.Enabled) return replyText(c.res, 400, "enabled is required (true or false)"), false;
  bool on = *c.request.Enabled;
  auto config = readWholeFile(siteConfigPath(domain));
  if (!config) return replyText(c.res, 404, fmt::format("Site {} not found", domain)), false;
  if (on && !namedCertificate(*config))
    return replyText(c.res, 400,
                     fmt::format("{} has no TLS certificate: an HTTPS redirect needs one; enable SSL first", domain)),
           false;
  SiteEdit edit = editSiteConfig(domain, [&](const std::string &text) -> std::expected<std::string, std::string> {
    if (on) return addHttpsRedirect(text, domain);
    return removeHttpsRedirect(text);
  });
  if (edit.error) return replyError(c.res, 200, *edit.error), false;
  if (edit.changed) {
    sendLog(fmt::format(">>> HTTPS redirect of {} {}", domain, on ? "on" : "off"));
    reloadQuietly();
    nginxStatusCache.clear();
  }
  Json reply{{"status", "success"}, {"https_redirect", on}};
  if (edit.alreadyBroken)
    reply["warning"] =
        fmt::format("The nginx configuration was already broken before this change:\n{}", *edit.alreadyBroken);
  replyJson(c.res, 200, reply);
  return true;
}

bool enableRenewalTimer(NginxCall &c) {
  ToolRun run = runSystemctl("enable", "certbot.timer");
  if (!run.failure) run = runSystemctl("start", "certbot.timer");
  unitChanged("certbot.timer");
  nginxStatusCache.clear();
  if (run.failure) return replyError(c.res, 200, *run.failure), false;
  replyJson(c.res, 200,
            Json{{"status", "success"}, {"message", "certbot.timer enabled: certificates renew automatically"}});
  return true;
}

bool downloadCert(NginxCall &c) {
  serveCertificate(c.req, c.res, c.domain);
  return c.res.status != 404;
}

constexpr Action<NginxHandler> kNginxActions[] = {
    {.name = "read", .handler = readSite, .readOnly = true},
    {.name = "save", .handler = saveSiteAction},
    {.name = "versions", .handler = versions, .readOnly = true},
    {.name = "read_version", .handler = readSiteVersion, .readOnly = true},
    {.name = "create", .handler = create},
    {.name = "delete", .handler = remove},
    {.name = "toggle", .handler = toggle},
    {.name = "status", .handler = status, .readOnly = true},
    {.name = "restart", .handler = changeService},
    {.name = "stop", .handler = changeService},
    {.name = "ssl_info", .handler = sslInfo, .readOnly = true},
    {.name = "enable_ssl", .handler = enableSSL},
    {.name = "renew_cert", .handler = renewCert},
    {.name = "https_redirect", .handler = httpsRedirect},
    {.name = "enable_renewal_timer", .handler = enableRenewalTimer},
    {.name = "download_cert", .handler = downloadCert, .readOnly = true},
};

}  // namespace

ReadOnlyActions nginxReadOnlyActions() { return readOnlyActions(kNginxActions); }

void handleNginx(const Request &req, Response &res, const Body &body) {
  auto parsed = openJsonPost(req, res, body, ApiStyle::Text, parseNginxActionRequest);
  if (!parsed) return;
  const NginxActionRequest &request = *parsed;
  res.setHeader("Content-Type", "application/json");
  auto start = std::chrono::steady_clock::now();
  const std::string &action = request.Action;
  bool deploy = action == "create" || (action.empty() && !request.Domain.empty());

  if (usesDomain(action) || deploy) {
    if (auto refused = checkDomain(request.Domain)) return replyText(res, 400, *refused);
  }
  if (deploy) {
    if (auto refused = checkRoot(request.Root)) return replyText(res, 400, *refused);
    if (auto refused = checkPreset(request.Preset)) return replyText(res, 400, *refused);
    if (auto refused = checkWebRoot(request)) return replyText(res, 400, *refused);
    if (request.SSLMode == kAcmeMode)
      if (auto refused = acmeRefusal()) return replyText(res, 400, *refused);
    // An existing site is replaced (its files kept as previous versions)
    // unless the request says overwrite false.
    if (!request.Overwrite && siteExists(request.Domain))
      return replyText(
          res, 409, fmt::format("Site {} already exists; overwrite is false, so it is not replaced", request.Domain));
    if (auto failed = makeWebRoot(request.Root, requestUser(req))) return replyText(res, 500, *failed);
  }

  if (auto row = findAction(kNginxActions, action)) {
    NginxCall call{req, res, request, request.Domain};
    if (!row->handler(call)) return;
  } else if (deploy) {
    // A request without an action but with a domain is a deployment.
    auto job = startDeployment(req, request);
    return replyStarted(res, job, [&] { replyText(res, 200, "Nginx Setup Started"); });
  } else {
    replyText(res, 400, "Unknown action");
  }
  sayf("[Nginx] Action {}: {}\n", escapeControls(action), formatDuration(std::chrono::steady_clock::now() - start));
}

void handleDownloadCert(const Request &req, Response &res, const Body &) {
  auto domain = req.queryParam("domain");
  if (!domain || domain->empty()) return replyText(res, 400, "Domain parameter required");
  if (auto refused = checkDomain(*domain)) return replyText(res, 400, *refused);
  serveCertificate(req, res, *domain);
}

JobEnd runNginxCreate(NginxActionRequest request) {
  const std::string &domain = request.Domain;
  sendLog("=== STARTING NGINX DEPLOYMENT ===");
  sendLog(fmt::format("Domain: {}, Root: {}, SSL: {}, Preset: {}", domain, request.Root,
                      escapeControls(request.SSLMode), escapeControls(request.Preset)));
  std::string config = buildSiteConfig(request);
  std::string configPath = siteConfigPath(domain);
  // The whole change is checked with nginx -t like a save: held under the
  // lock from the first check to the last, so no other change comes between.
  std::unique_lock lock(siteFilesLock);
  // Another deployment of the domain may have come between the request's check and now.
  if (!request.Overwrite && siteExists(domain)) {
    lock.unlock();
    return failedWith(fmt::format("ERROR: site {} already exists; it was not replaced", domain));
  }
  // Every server block carries the challenge location; its folder is made once.
  if (auto failed = makeAcmeWebroot()) sendLog("WARNING: " + *failed);
  auto before = nginxRefuses();
  Snapshot oldConfig = snapshot(configPath), oldCert = snapshot(certPath(domain)), oldKey = snapshot(keyPath(domain));
  std::string link = siteEnabledPath(domain);
  struct stat linkStat {};
  bool hadLink = lstat(link.c_str(), &linkStat) == 0;

  sendLog(fmt::format("Writing config to {}...", configPath));
  if (auto written = replaceFile(configPath, config, siteFileOptions()); !written) {
    lock.unlock();
    return failedWith(fmt::format("ERROR writing config: {}", written.error()));
  }

  if (request.SSLMode == "self") {
    sendLog("Generating Self-Signed Certs...");
    auto made = generateCertificate(domain);
    if (!made) sendLog(fmt::format("OpenSSL Error: {}", made.error()));
  } else if (request.SSLMode == "custom") {
    sendLog("Installing Custom Certs...");
    if (!request.CertContent.empty() && !request.KeyContent.empty()) {
      ReplaceOptions certOptions;
      certOptions.modeIfNew = 0644;
      auto cert = replaceFile(certPath(domain), request.CertContent, certOptions);
      auto key = replaceFile(keyPath(domain), request.KeyContent, exactMode(0600));
      if (!cert) sendLog(fmt::format("ERROR writing cert: {}", cert.error()));
      if (!key) sendLog(fmt::format("ERROR writing key: {}", key.error()));
    } else {
      sendLog("WARNING: Custom SSL selected but cert/key content missing.");
    }
  }

  sendLog("Enabling Site...");
  if (!hadLink && symlink(configPath.c_str(), link.c_str()) != 0)
    sendLog(fmt::format("ERROR enabling site: {}", errnoText("symlink", link, errno)));

  CheckedChange check = judgeChange(domain, before, nginxRefuses());
  if (check.refused) {
    // The new site is what broke the configuration: everything it wrote is
    // undone, so nginx keeps running and later saves still pass the check.
    putBack(oldConfig, siteFileOptions(false));
    putBack(oldCert, ReplaceOptions{});
    putBack(oldKey, exactMode(0600));
    if (!hadLink) unlink(link.c_str());
    lock.unlock();
    sendLog(
        oldConfig.content
            ? fmt::format("ERROR: nginx refused the new configuration of {}; the previous one was put back:", domain)
            : fmt::format("ERROR: nginx refused the new site {}; it was removed again:", domain));
    sendLines(*check.refused);
    return JobEnd::failed();
  }
  lock.unlock();
  if (check.alreadyBroken) {
    sendLog("WARNING: the nginx configuration was already broken before this site was added:");
    sendLines(*check.alreadyBroken);
  }

  sendLog("Reloading Nginx...");
  bool live = false;
  if (auto run = runSystemctl("reload", "nginx"); !run.failure) {
    sendLog(fmt::format("SUCCESS: Site {} is live.", domain));
    live = true;
  } else {
    sendLog("Failed to reload Nginx. Check configuration.");
    sendLines(*run.failure);
  }

  updateHostsFile(domain);
  if (request.SSLMode != kAcmeMode) return live ? JobEnd::succeeded() : JobEnd::failed();
  if (!live) return failedWith("ERROR: no certificate was asked for: nginx does not serve the site yet");
  return runAcmeCertificate(domain, acmeSettings());
}

JobEnd runEnableSSL(std::string domain) {
  sendLog(fmt::format("=== ENABLING SSL FOR: {} ===", domain));
  struct stat st {};
  if (stat(certPath(domain).c_str(), &st) != 0 && errno == ENOENT) {
    sendLog("Generating self-signed certificate...");
    std::unique_lock lock(siteFilesLock);
    auto made = generateCertificate(domain);
    lock.unlock();
    if (!made) return failedWith(fmt::format("ERROR generating certificate: {}", made.error()));
    sendLog("✓ Certificate generated");
  } else {
    sendLog("✓ Certificate already exists");
  }

  std::string path = siteConfigPath(domain);
  {
    std::unique_lock lock(siteFilesLock);
    auto config = readWholeFile(path);
    if (!config) {
      lock.unlock();
      return failedWith(fmt::format("ERROR reading config: {}", config.error()));
    }
    if (config->find("ssl_certificate") != std::string::npos) {
      lock.unlock();
      sendLog("SSL already configured in Nginx config");
      return JobEnd::succeeded();
    }
    auto updated = insertTlsBlock(*config, domain);
    if (!updated) {
      lock.unlock();
      return failedWith("WARNING: Could not find 'listen 80;' directive");
    }
    auto written = replaceFile(path, *updated, siteFileOptions());
    lock.unlock();
    sendLog("✓ SSL configuration added");
    if (!written) return failedWith(fmt::format("ERROR writing config: {}", written.error()));
  }

  sendLog("Reloading Nginx...");
  if (auto run = runSystemctl("reload", "nginx"); run.failure) {
    sendLog("Failed to reload Nginx. Check configuration.");
    sendLines(*run.failure);
    return JobEnd::failed();
  }
  sendLog(fmt::format("SUCCESS: SSL enabled for {}", domain));
  return JobEnd::succeeded();
}

void updateHostsFile(const std::string &domain, const std::string &hostsPath) {
  std::lock_guard lock(hostsLock);
  auto hosts = readWholeFile(hostsPath);
  if (!hosts) return sendLog(fmt::format("ERROR reading /etc/hosts: {}", hosts.error()));
  if (hostsListsDomain(*hosts, domain)) return;
  sendLog(fmt::format(">>> UPDATING /etc/hosts: Adding 127.0.0.1 {}", domain));
  ReplaceOptions options;
  options.keepVersion = true;
  auto written = replaceFile(hostsPath, *hosts + hostsAddition(*hosts, domain), options);
  if (!written) return sendLog(fmt::format("ERROR writing to /etc/hosts: {}", written.error()));
  sendLog("SUCCESS: /etc/hosts updated.");
}

}  // namespace vt
