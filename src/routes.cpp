// The route table: every path, its wrappers and its handler. authMiddleware
// stands outside logRequest, so a request turned away is never timed. Routes
// marked kOnLoop never block and are served on the event loop; every other
// handler runs on a worker thread.
#include "routes.h"

#include <mutex>

#include "core/auth.h"
#include "core/logstream.h"
#include "core/session.h"
#include "core/static_files.h"
#include "cron/cron.h"
#include "dashboard/dashboard.h"
#include "filemanager/filemanager.h"
#include "firewall/firewall.h"
#include "install/install.h"
#include "logs/logs.h"
#include "mysql/console.h"
#include "mysql/mysql.h"
#include "processes/processes.h"
#include "security/security.h"
#include "scripts/scripts.h"
#include "services/services.h"
#include "sysinfo/sysinfo.h"
#include "updates/updates.h"

namespace vt {

std::vector<Route> routeTable() {
  // Features never include each other; what one needs of another is handed over here.
  installedCacheClearer = clearConfigCache;
  // A web session that ends takes its MySQL console connection with it.
  static std::once_flag consoleHook;
  std::call_once(consoleHook, [] { addSessionEndHook(closeMySQLSession); });
  auto page = [](Handler h) { return authMiddleware(logRequest(std::move(h))); };
  constexpr bool kOnLoop = true;
  return {
      {"/static/", logRequest(handleStatic), kOnLoop},
      {"/login", logRequest(handleLoginPage)},
      {"/api/login", logRequest(handleLoginApi)},
      {"/", page(handleIndex)},
      {"/about", page(handleAboutPage)},
      {"/mysql", page(handleMySQLPage)},
      {"/files", page(handleFileManagerPage)},
      {"/logs", page(handleLogsPage)},
      {"/firewall", page(handleFirewallPage)},
      {"/processes", page(handleProcessesPage)},
      {"/updates", page(handleUpdatesPage)},
      {"/services", page(handleServicesPage)},
      {"/cron", page(handleCronPage)},
      {"/scripts", page(handleScriptsPage)},
      {"/api/config", page(handleConfig)},
      {"/api/mysql", page(handleMySQLApi)},
      {"/api/files", page(handleFileManagerApi)},
      {"/api/sysinfo", page(handleSysInfo)},
      {"/api/logs", authMiddleware(handleLogStream), kOnLoop},
      {"/api/logs/read", page(handleLogsApi)},
      {"/api/firewall", page(handleFirewallApi)},
      {"/api/processes", page(handleProcessesApi)},
      {"/api/install", page(handleInstall)},
      {"/api/updates", page(handleUpdatesApi)},
      {"/api/services", page(handleServicesApi)},
      {"/api/cron", page(handleCronApi)},
      {"/api/scripts", page(handleScriptsApi)},
      {"/api/scripts/execute", page(handleScriptsExecuteApi)},
      {"/api/logout", logRequest(handleLogoutApi)},
      {"/security", page(handleSecurityPage)},
      {"/api/security", page(handleSecurityApi)},
  };
}

}  // namespace vt
