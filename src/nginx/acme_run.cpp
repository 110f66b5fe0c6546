/*
 * Issues, renews and deletes certificates by running certbot, reporting each step to the live log.
 * Issuing follows a fixed order: check the settings and the site, make the webroot, serve the
 * challenge location, run certbot, and only then edit the TLS lines. A step that fails logs its
 * reason and ends the job, leaving the earlier steps in place. Issue, renewal and deletion all go
 * through runCertbot, which holds one lock for as long as certbot runs.
 */
#include "nginx/acme_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/duration.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "nginx/nginx.h"
#include "nginx/site.h"

extern char **environ;

namespace vt {
namespace {

// certbot holds a lock of its own and refuses a second run: runs of the panel
// wait for each other instead.
std::mutex certbotLock;
// A certbot run that hangs (an unreachable ACME server) ends here.
constexpr auto kCertbotLimit = std::chrono::minutes(5);

// `output` is filled on failure too, since certbotFailureReason takes the cause from it.
struct CertbotRun {
  bool ok = false;
  std::string output;
};

// certbot with its output streamed to the live log line by line.
CertbotRun runCertbot(std::vector<std::string> args, const AcmeSettings &settings) {
  // Tries the lock first so that the waiting message appears only when there is something to wait
  // for.
  std::unique_lock lock(certbotLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    sendLog("Waiting for another certbot run to end...");
    lock.lock();
  }
  std::vector<std::string> base;
  // The list ends with a null pointer, and `environ` itself may be null.
  for (char **e = environ; e && *e; ++e) base.emplace_back(*e);
  SpawnOptions options;
  options.args = std::move(args);
  options.env = certbotEnvironment(base, settings);
  options.mergeOutput = true;
  options.newSession = true;
  options.timeLimit = kCertbotLimit;
  CertbotRun run;
  options.onStdoutLine = [&](std::string_view line) {
    sendLog(std::string(line));
    run.output.append(line);
    // The line feed is put back because the output is later split into lines again.
    run.output += '\n';
  };
  auto result = runProcess(options);
  if (!result) {
    run.output += result.error();
    return run;
  }
  if (auto failed = exitError(*result)) {
    // The time limit is noted after whatever certbot printed. The plain exit error is used only
    // when certbot printed nothing, as its own words say more.
    if (result->timedOut)
      run.output += fmt::format("certbot did not finish within {} minutes\n", kCertbotLimit.count());
    else if (run.output.empty()) run.output = *failed;
    return run;
  }
  run.ok = true;
  return run;
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Only an addition to the success message: a file that cannot be read or parsed gives "" and does
// not turn a finished job into a failed one.
std::string expiryText(const std::string &path) {
  auto pem = readWholeFile(path);
  if (!pem) return "";
  auto info = parseCertificate(*pem);
  if (!info) return "";
  return fmt::format(" (issuer {}, expires {})", info->issuer, rfc3339(info->notAfter));
}

}  // namespace

AcmeSettings acmeSettings() { return {appConfig.AcmeEmail, appConfig.AcmeDirectory, appConfig.AcmeCABundle}; }

std::optional<std::string> makeAcmeWebroot() {
  std::string dir(kAcmeWebroot);
  struct stat st {};
  // A folder that already exists keeps its mode. stat follows links, so a link to a folder is
  // accepted as well.
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", dir);
    return std::nullopt;
  }
  // EEXIST is no failure: something else may have made the folder after the stat above.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return fmt::format("mkdir {}: {}", dir, std::error_code(errno, std::generic_category()).message());
  // Whatever the umask, nginx's workers read the challenge files through it.
  chmod(dir.c_str(), 0755);
  return std::nullopt;
}

namespace {

// Whether nginx is running now (systemd's word).
bool nginxRunning() {
  SpawnOptions probe;
  probe.args = {"systemctl", "is-active", "--quiet", "nginx"};
  probe.newSession = true;
  probe.discardOutput = true;
  probe.timeLimit = std::chrono::seconds(5);
  auto result = runProcess(probe);
  // Also false when systemctl could not be started, so "running" is claimed only on a clean exit.
  return result && !exitError(*result);
}

}  // namespace

JobEnd failedWith(const std::string &line) {
  sendLog(line);
  return JobEnd::failed();
}

JobEnd runAcmeCertificate(const std::string &domain, const AcmeSettings &settings) {
  std::string directory = settings.directory.empty() ? std::string(kLetsEncryptDirectory) : settings.directory;
  sendLog(fmt::format("=== ACME CERTIFICATE FOR: {} ===", domain));
  sendLog(fmt::format("Certificate authority: {}", directory));
  if (auto problem = acmeSettingsProblem(settings)) return failedWith("ERROR: " + *problem);
  if (!exists(siteEnabledPath(domain)))
    return failedWith(
        fmt::format("ERROR: {} is not enabled: nginx must serve it on port 80 for the challenge", domain));
  if (auto failed = makeAcmeWebroot()) return failedWith("ERROR: " + *failed);

  // Comes before certbot because the authority fetches the challenge file over HTTP while certbot
  // is still running.
  SiteEdit challenge = editSiteConfig(domain, [](const std::string &config) -> std::expected<std::string, std::string> {
    auto updated = addChallengeLocation(config);
    if (!updated) return std::unexpected("the site's server block has no \"listen 80;\" line");
    return *updated;
  });
  if (challenge.error)
    return failedWith(fmt::format("ERROR: could not add the challenge location: {}", *challenge.error));
  // A site that already had the location is unchanged and needs no reload. Otherwise nginx goes on
  // answering with the old configuration until it is reloaded, and the challenge would fail.
  if (challenge.changed) {
    sendLog(fmt::format("✓ Challenge location {} added", kAcmeWebroot));
    if (auto failed = reloadNginx()) return failedWith("ERROR: nginx did not take the challenge location");
  }

  sendLog("Requesting a certificate with certbot...");
  CertbotRun run = runCertbot(certbotIssueCommand(domain, settings), settings);
  if (!run.ok) {
    sendLog(
        fmt::format("ERROR: certbot could not get a certificate for {}: {}", domain, certbotFailureReason(run.output)));
    // Reachable "as before" only holds while nginx serves it.
    if (nginxRunning()) return failedWith("The site keeps its configuration and stays reachable as before.");
    return failedWith(
        "ERROR: nginx is not running: the site keeps its configuration, but no site is reachable "
        "until nginx is started");
  }

  std::string cert = acmeCertPath(domain), key = acmeKeyPath(domain);
  // Left until certbot has succeeded: nginx refuses a configuration that names certificate files
  // which do not exist.
  SiteEdit tls = editSiteConfig(domain, [&](const std::string &config) -> std::expected<std::string, std::string> {
    auto updated = pointTlsAt(config, cert, key);
    if (!updated) return std::unexpected("the site's server block has no \"listen 80;\" line");
    return *updated;
  });
  if (tls.error)
    return failedWith(fmt::format("ERROR: the certificate was issued but not put in place: {}", *tls.error));
  // Only a warning, so the job goes on and the reload below decides how it ends.
  if (tls.alreadyBroken) sendLog("WARNING: the nginx configuration was already broken: " + *tls.alreadyBroken);
  // certbot's deploy hook ran before the TLS lines were edited, so nginx needs another reload to
  // use them.
  sendLog("Reloading Nginx...");
  // A value returned here means that the reload failed.
  if (reloadNginx()) return failedWith("Failed to reload Nginx. Check configuration.");
  sendLog(fmt::format("{} for {} installed{}", kAcmeIssued, domain, expiryText(cert)));
  return JobEnd::succeeded();
}

JobEnd runAcmeRenew(const std::string &domain, const AcmeSettings &settings) {
  sendLog(fmt::format("=== RENEWING THE CERTIFICATE OF: {} ===", domain));
  // certbot keeps one renewal file per certificate, so its absence settles the matter without
  // starting certbot.
  if (!exists(acmeRenewalPath(domain)))
    return failedWith(fmt::format("ERROR: certbot has no certificate named {} to renew", domain));
  CertbotRun run = runCertbot(certbotRenewCommand(domain), settings);
  if (!run.ok)
    return failedWith(fmt::format("ERROR: certbot could not renew the certificate of {}: {}", domain,
                                  certbotFailureReason(run.output)));
  // certbot renew says nothing went wrong also when its deploy hook failed; it
  // names the hook in that case.
  if (run.output.find("reported error code") != std::string::npos ||
      run.output.find("ran with error output") != std::string::npos)
    return failedWith(fmt::format("ERROR: the certificate of {} was renewed, but reloading nginx failed", domain));
  sendLog(fmt::format("{} of {}{}; certbot's deploy hook reloaded nginx", kAcmeRenewed, domain,
                      expiryText(acmeCertPath(domain))));
  return JobEnd::succeeded();
}

void deleteAcmeCertificate(const std::string &domain) {
  // Returns without a word when certbot has no such certificate, so the call does no harm for a
  // site that never used ACME.
  if (!exists(acmeRenewalPath(domain))) return;
  sendLog(fmt::format("Removing the certificate {} from certbot...", domain));
  CertbotRun run = runCertbot(certbotDeleteCommand(domain), acmeSettings());
  // The caller is not told of a failure; it appears only in the log.
  if (!run.ok) sendLog(fmt::format("ERROR: certbot delete {}: {}", domain, certbotFailureReason(run.output)));
}

}  // namespace vt
