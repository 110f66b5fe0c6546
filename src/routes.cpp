// The route table: every path, its wrappers and its handler. authMiddleware
// stands outside logRequest, so a request turned away is never timed. Routes
// marked kOnLoop never block and are served on the event loop; every other
// handler runs on a worker thread.
#include "routes.h"

#include "core/auth.h"
#include "core/logstream.h"
#include "core/static_files.h"
#include "dashboard/dashboard.h"
#include "install/install.h"
#include "nginx/nginx.h"
#include "php/php.h"
#include "processes/processes.h"
#include "sysinfo/sysinfo.h"

namespace vt {

std::vector<Route> routeTable() {
  // Features never include each other; what one needs of another is handed over here.
  installedCacheClearer = clearConfigCache;
  auto page = [](Handler h) { return authMiddleware(logRequest(std::move(h))); };
  constexpr bool kOnLoop = true;
  return {
      {"/static/", logRequest(handleStatic), kOnLoop},
      {"/login", logRequest(handleLoginPage)},
      {"/api/login", logRequest(handleLoginApi)},
      {"/", page(handleIndex)},
      {"/about", page(handleAboutPage)},
      {"/processes", page(handleProcessesPage)},
      {"/api/config", page(handleConfig)},
      {"/api/sysinfo", page(handleSysInfo)},
      {"/api/logs", authMiddleware(handleLogStream), kOnLoop},
      {"/api/processes", page(handleProcessesApi)},
      {"/api/install", page(handleInstall)},
      // Web hosting: nginx sites and PHP-FPM.
      {"/nginx", page(handleNginxPage)},
      {"/php", page(handlePHPPage)},
      {"/api/php", page(handlePHPApi)},
      {"/api/nginx", page(handleNginx)},
      {"/api/nginx/cert", authMiddleware(handleDownloadCert)},
      {"/api/logout", logRequest(handleLogoutApi)},
  };
}

}  // namespace vt
