#include "nginx/nginx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/command.h"
#include "core/config.h"
#include "core/content.h"
#include "core/duration.h"
#include "core/files.h"
#include "core/logstream.h"
#include "core/out.h"
#include "core/pages.h"
#include "core/process.h"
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

// Runs a program as root with its output discarded; true on exit status 0.
bool runQuiet(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  SpawnOptions options;
  options.args = std::move(args);
  options.discardOutput = true;
  options.newSession = true;
  options.timeLimit = limit;
  auto result = runProcess(options);
  return result && !exitError(*result);
}

void reloadQuietly() { (void)runQuiet({"systemctl", "reload", "nginx"}, kReloadLimit); }

ReplaceOptions siteFileOptions() {
  ReplaceOptions options;
  options.modeIfNew = 0644;
  options.tempDir = std::string(kSiteTempDir);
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

std::string buildStatusReply() {
  Json reply;
  reply["status"] = runQuiet({"systemctl", "is-active", "--quiet", "nginx"}, kProbeLimit) ? "active" : "inactive";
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
  for (const auto &name : names) {
    if (name == "default") continue;
    sites.push_back(Json{{"domain", name}, {"enabled", exists(siteEnabledPath(name))}, {"has_ssl", exists(certPath(name))}});
  }
  reply["sites"] = std::move(sites);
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

// save: the new text replaces the file; when nginx refuses the result, the
// old file is put back and nginx keeps running on it.
std::optional<std::string> saveSite(const NginxActionRequest &request) {
  std::string path = siteConfigPath(request.Domain);
  std::lock_guard lock(siteFilesLock);
  auto previous = readWholeFile(path);
  if (!replaceFile(path, request.Content, siteFileOptions())) return std::string();
  if (auto refusal = nginxRefuses()) {
    if (previous) (void)replaceFile(path, *previous, siteFileOptions());
    else unlink(path.c_str());
    return refusal;
  }
  return std::nullopt;
}

void toggleSite(const std::string &domain) {
  std::string link = siteEnabledPath(domain);
  std::lock_guard lock(siteFilesLock);
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return;  // a file of someone else's making is left alone
    bool reachable = exists(link);
    unlink(link.c_str());
    if (reachable) return;  // disabled; a dangling link is made afresh below
  }
  (void)symlink(siteConfigPath(domain).c_str(), link.c_str());
}

void deleteSite(const std::string &domain) {
  std::lock_guard lock(siteFilesLock);
  for (const auto &path : {siteEnabledPath(domain), siteConfigPath(domain), certPath(domain), keyPath(domain)})
    unlink(path.c_str());
}

template <class Task>
void startTask(Task task) {
  std::thread([task = std::move(task)]() mutable {
    task();
    nginxStatusCache.clear();
  }).detach();
}

bool usesDomain(std::string_view action) {
  for (std::string_view a : {"read", "save", "create", "delete", "toggle", "ssl_info", "enable_ssl", "download_cert"})
    if (action == a) return true;
  return false;
}

// A mount point (a bind-mounted /etc/hosts in a container) cannot be renamed over.
bool isMountRoot(const std::string &path) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

void appendHosts(const std::string &path, const std::string &addition) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return sendLog(fmt::format("ERROR opening /etc/hosts for append: {}", errnoText("open", path, errno)));
  ssize_t n = write(fd, addition.data(), addition.size());
  int error = errno;
  close(fd);
  if (n != static_cast<ssize_t>(addition.size()))
    return sendLog(fmt::format("ERROR writing to /etc/hosts: {}", errnoText("write", path, n < 0 ? error : EIO)));
  sendLog("SUCCESS: /etc/hosts updated.");
}

}  // namespace

void handleNginxPage(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"nginx", "[Nginx]", PageErrorStyle::Inline, "Page Render"});
}

void handleNginx(const Request &req, Response &res, const Body &body) {
  if (req.method != "POST") return replyText(res, 405, "Method not allowed");
  auto text = body.read();
  if (!text) return replyBodyError(res, text.error());
  auto parsed = parseNginxActionRequest(*text);
  if (!parsed) return replyText(res, 400, parsed.error());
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
  }

  const std::string &domain = request.Domain;
  if (action == "read") {
    auto content = readWholeFile(siteConfigPath(domain));
    if (!content) return replyText(res, 500, "Could not read file");
    replyJson(res, 200, Json{{"content", *content}});
  } else if (action == "save") {
    if (auto failure = saveSite(request)) {
      if (failure->empty()) return replyText(res, 500, "Failed to save file");
      replyJson(res, 200, Json{{"status", "error"}, {"message", *failure}});
    } else {
      reloadQuietly();
      nginxStatusCache.clear();
      replyStatusWord(res, "saved");
    }
  } else if (action == "create") {
    startTask([request] { runNginxCreate(request); });
    replyStatusWord(res, "creating");
  } else if (action == "delete") {
    deleteSite(domain);
    reloadQuietly();
    nginxStatusCache.clear();
    replyStatusWord(res, "deleted");
  } else if (action == "toggle") {
    toggleSite(domain);
    reloadQuietly();
    nginxStatusCache.clear();
    replyStatusWord(res, "toggled");
  } else if (action == "status") {
    if (request.Content != "refresh") {
      if (auto cached = nginxStatusCache.get()) {
        res.status = 200;
        return res.setContent(std::move(*cached), "application/json");
      }
    }
    auto generation = nginxStatusCache.generation();
    std::string reply = buildStatusReply();
    nginxStatusCache.store(reply, generation);
    res.status = 200;
    res.setContent(std::move(reply), "application/json");
  } else if (action == "restart" || action == "stop") {
    (void)runQuiet({"systemctl", action, "nginx"});
    nginxStatusCache.clear();
    replyStatusWord(res, action == "restart" ? "restarted" : "stopped");
  } else if (action == "ssl_info") {
    replyJson(res, 200, Json{{"has_ssl", exists(certPath(domain))}, {"cert_path", certPath(domain)}});
  } else if (action == "enable_ssl") {
    startTask([domain] { runEnableSSL(domain); });
    replyStatusWord(res, "enabling");
  } else if (action == "download_cert") {
    serveCertificate(req, res, domain);
    if (res.status == 404) return;
  } else if (deploy) {
    startTask([request] { runNginxCreate(request); });
    return replyText(res, 200, "Nginx Setup Started");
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

void runNginxCreate(NginxActionRequest request) {
  const std::string &domain = request.Domain;
  sendLog("=== STARTING NGINX DEPLOYMENT ===");
  sendLog(fmt::format("Domain: {}, Root: {}, SSL: {}, Preset: {}", domain, request.Root,
                      escapeControls(request.SSLMode), escapeControls(request.Preset)));
  std::string config = buildSiteConfig(request);
  std::string configPath = siteConfigPath(domain);
  sendLog(fmt::format("Writing config to {}...", configPath));
  {
    std::unique_lock lock(siteFilesLock);
    auto written = replaceFile(configPath, config, siteFileOptions());
    lock.unlock();
    if (!written) return sendLog(fmt::format("ERROR writing config: {}", written.error()));
  }

  if (request.SSLMode == "self") {
    sendLog("Generating Self-Signed Certs...");
    std::unique_lock lock(siteFilesLock);
    auto made = generateCertificate(domain);
    lock.unlock();
    if (!made) sendLog(fmt::format("OpenSSL Error: {}", made.error()));
  } else if (request.SSLMode == "custom") {
    sendLog("Installing Custom Certs...");
    if (!request.CertContent.empty() && !request.KeyContent.empty()) {
      ReplaceOptions certOptions, keyOptions;
      certOptions.modeIfNew = 0644;
      keyOptions.forceMode = 0600;
      std::unique_lock lock(siteFilesLock);
      auto cert = replaceFile(certPath(domain), request.CertContent, certOptions);
      auto key = replaceFile(keyPath(domain), request.KeyContent, keyOptions);
      lock.unlock();
      if (!cert) sendLog(fmt::format("ERROR writing cert: {}", cert.error()));
      if (!key) sendLog(fmt::format("ERROR writing key: {}", key.error()));
    } else {
      sendLog("WARNING: Custom SSL selected but cert/key content missing.");
    }
  }

  sendLog("Enabling Site...");
  {
    std::lock_guard lock(siteFilesLock);
    (void)symlink(configPath.c_str(), siteEnabledPath(domain).c_str());
  }

  sendLog("Reloading Nginx...");
  if (runCmd("systemctl", {"reload", "nginx"})) sendLog(fmt::format("SUCCESS: Site {} is live.", domain));
  else sendLog("Failed to reload Nginx. Check configuration.");

  updateHostsFile(domain);
}

void runEnableSSL(std::string domain) {
  sendLog(fmt::format("=== ENABLING SSL FOR: {} ===", domain));
  struct stat st {};
  if (stat(certPath(domain).c_str(), &st) != 0 && errno == ENOENT) {
    sendLog("Generating self-signed certificate...");
    std::unique_lock lock(siteFilesLock);
    auto made = generateCertificate(domain);
    lock.unlock();
    if (!made) return sendLog(fmt::format("ERROR generating certificate: {}", made.error()));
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
      return sendLog(fmt::format("ERROR reading config: {}", config.error()));
    }
    if (config->find("ssl_certificate") != std::string::npos) {
      lock.unlock();
      return sendLog("SSL already configured in Nginx config");
    }
    auto updated = insertTlsBlock(*config, domain);
    if (!updated) {
      lock.unlock();
      return sendLog("WARNING: Could not find 'listen 80;' directive");
    }
    auto written = replaceFile(path, *updated, siteFileOptions());
    lock.unlock();
    sendLog("✓ SSL configuration added");
    if (!written) return sendLog(fmt::format("ERROR writing config: {}", written.error()));
  }

  sendLog("Reloading Nginx...");
  if (runCmd("systemctl", {"reload", "nginx"})) sendLog(fmt::format("SUCCESS: SSL enabled for {}", domain));
  else sendLog("Failed to reload Nginx. Check configuration.");
}

void updateHostsFile(const std::string &domain, const std::string &hostsPath) {
  std::lock_guard lock(hostsLock);
  auto hosts = readWholeFile(hostsPath);
  if (!hosts) return sendLog(fmt::format("ERROR reading /etc/hosts: {}", hosts.error()));
  if (hostsListsDomain(*hosts, domain)) return;
  sendLog(fmt::format(">>> UPDATING /etc/hosts: Adding 127.0.0.1 {}", domain));
  std::string addition = hostsAddition(*hosts, domain);
  // A new file renamed into place, except where the file is a mount of its
  // own (containers bind-mount it), which only an append can change.
  if (!isMountRoot(hostsPath) && replaceFile(hostsPath, *hosts + addition)) return sendLog("SUCCESS: /etc/hosts updated.");
  appendHosts(hostsPath, addition);
}

}  // namespace vt
