// The route table: every path, its wrappers and its handler. authMiddleware
// stands outside logRequest, so a request turned away is never timed. Routes
// marked kOnLoop never block and are served on the event loop; every other
// handler runs on a worker thread.
#include "routes.h"

#include <mutex>

#include "core/base/text.h"
#include "core/http/session.h"
#include "core/http/static_files.h"
#include "core/panel/audit.h"
#include "core/panel/auth.h"
#include "core/panel/live_log.h"
#include "core/system/logstream.h"
#include "core/system/unit_events.h"
#include "cron/cron.h"
#include "dashboard/dashboard.h"
#include "filemanager/filemanager.h"
#include "firewall/firewall.h"
#include "firewall/parse.h"
#include "fleet/fleet.h"
#include "install/install.h"
#include "jobs/jobs.h"
#include "logs/logs.h"
#include "metrics/metrics.h"
#include "mysql/console.h"
#include "mysql/mysql.h"
#include "nginx/nginx.h"
#include "nginx/site.h"
#include "php/parse.h"
#include "php/php.h"
#include "processes/processes.h"
#include "scripts/scripts.h"
#include "security/security.h"
#include "services/services.h"
#include "sysinfo/sysinfo.h"
#include "terminal/terminal.h"
#include "updates/updates.h"

namespace vt {
namespace {

// /metrics: a scraper's bearer token (config.json "metrics_token") or a
// logged-in session; anything else 401, for a browser too, as a scraper expects.
Handler scrapeAccess(Handler next) {
  return [next = std::move(next)](const Request &req, Response &res, const Body &body) {
    std::string_view auth = req.header("Authorization");
    const std::string &token = metricsToken();
    if (!token.empty() && auth.size() > 7 && auth.substr(0, 7) == "Bearer " &&
        constantTimeEquals(trimSpacesTabs(auth.substr(7)), token))
      return next(req, res, body);
    if (requestSession(req)) return next(req, res, body);
    res.setHeader("WWW-Authenticate", "Bearer");
    replyText(res, 401, "Unauthorized");
  };
}

// What the fleet takes from the updates page, nginx, PHP and the firewall.
FleetDeps fleetDeps() {
  FleetDeps d;
  d.countUpdates = [](std::string_view listing) {
    UpdateCount count;
    for (const auto &u : parseAptList(listing)) {
      ++count.Total;
      count.Security += isSecurityUpdate(u);
    }
    return count;
  };
  d.phpInis = {std::string(kPHP84Ini), "/etc/php/8.3/fpm/php.ini"};
  d.sitesAvailable = std::string(kSitesAvailable);
  d.sitesEnabled = std::string(kSitesEnabled);
  d.ufwAdded = [](std::string_view output) { return parseUfwAdded(output); };
  return d;
}

}  // namespace

std::vector<std::function<void()>> startupHooks() { return {startMetrics}; }

std::vector<Route> routeTable() {
  // Features never include each other; what one needs of another is handed over here.
  installedCacheClearer = clearConfigCache;
  setFleetDeps(fleetDeps());
  // A web session that ends takes its MySQL console connection with it.
  static std::once_flag consoleHook;
  std::call_once(consoleHook, [] { addSessionEndHook(closeMySQLSession); });
  // A session that ends takes the terminals it opened with it.
  static std::once_flag terminalHook;
  std::call_once(terminalHook, [] { addSessionEndHook(endSessionTerminals); });
  // A service started or stopped anywhere (the Services page too) is news to the nginx status.
  static std::once_flag unitHook;
  std::call_once(unitHook, [] { onUnitChanged(forgetNginxStatus); });
  auto page = [](Handler h) { return authMiddleware(logRequest(std::move(h))); };
  // Routes that change something: their requests other than GET and HEAD go
  // to the audit log, except those whose action only reads (listed with the
  // route). The audit stands inside the session check (a request turned away
  // changed nothing) and outside the timer (which times the handler alone).
  auto changes = [](Handler h, ReadOnlyActions readOnly = {}) {
    return authMiddleware(audited(Audit::Changes, logRequest(std::move(h)), std::move(readOnly)));
  };
  constexpr bool kOnLoop = true;
  return {
      {"/static/", logRequest(handleStatic), kOnLoop},
      {"/login", logRequest(handleLoginPage)},
      {"/api/login", audited(Audit::LoginAttempt, logRequest(handleLoginApi)), !kOnLoop, kLoginBody},
      {"/", page(handleIndex)},
      {"/nginx", page(handleNginxPage)},
      {"/about", page(handleAboutPage)},
      {"/mysql", page(handleMySQLPage)},
      {"/php", page(handlePHPPage)},
      {"/files", page(handleFileManagerPage)},
      {"/logs", page(handleLogsPage)},
      {"/firewall", page(handleFirewallPage)},
      {"/processes", page(handleProcessesPage)},
      {"/updates", page(handleUpdatesPage)},
      {"/services", page(handleServicesPage)},
      {"/cron", page(handleCronPage)},
      {"/scripts", page(handleScriptsPage)},
      {"/fleet", page(handleFleetPage)},
      {"/api/config", page(handleConfig)},
      {"/api/mysql", changes(handleMySQLApi, mysqlReadOnlyActions())},
      {"/api/php", changes(handlePHPApi, phpReadOnlyActions())},
      {"/api/files",
       changes(handleFileManagerApi, fileManagerReadOnlyActions()),
       !kOnLoop,
       {.limit = kMaxFileActionBody}},
      {"/api/sysinfo", page(handleSysInfo)},
      {"/api/metrics/history", page(handleMetricsHistory)},
      {"/api/metrics/series", page(handleMetricsSeries)},
      {"/metrics", scrapeAccess(logRequest(handlePrometheusMetrics))},
      {"/api/logs", authMiddleware(handleLogStream), kOnLoop},
      {"/api/logs/read", page(handleLogsApi)},
      {"/api/logs/sources", page(handleLogSourcesApi)},
      {"/api/firewall", changes(handleFirewallApi, firewallReadOnlyActions())},
      {"/api/processes", changes(handleProcessesApi)},
      {"/api/install", changes(handleInstall)},
      {"/api/nginx", changes(handleNginx, nginxReadOnlyActions())},
      {"/api/updates", changes(handleUpdatesApi, updatesReadOnlyActions())},
      {"/api/services", changes(handleServicesApi, servicesReadOnlyActions())},
      {"/api/cron", changes(handleCronApi, cronReadOnlyActions())},
      {"/api/scripts", page(handleScriptsApi)},
      {"/api/scripts/execute", changes(handleScriptsExecuteApi)},
      {"/api/nginx/cert", authMiddleware(handleDownloadCert)},
      {"/security", page(handleSecurityPage)},
      {"/jobs", page(handleJobsPage)},
      {"/api/jobs", page(handleJobsApi)},
      // /api/jobs/ID, /api/jobs/ID/stream, /api/jobs/ID/cancel (the cancel is audited).
      {"/api/jobs/", changes(handleJobApi)},
      {"/api/security", changes(handleSecurityApi)},
      {"/api/fleet", changes(handleFleetApi, fleetReadOnlyActions())},
      {"/api/fleet/key", page(handleFleetKey)},
      {"/api/fleet/profile.yml", page(handleFleetProfile)},
      {"/terminal", page(handleTerminalPage)},
      // The WebSocket of a terminal; its start and end are audited by the terminal itself.
      {"/api/terminal", page(handleTerminalSocket)},
      {"/api/terminals", page(handleTerminalsApi)},
      {"/api/logout", audited(Audit::EveryRequest, logRequest(handleLogoutApi))},
  };
}

}  // namespace vt
