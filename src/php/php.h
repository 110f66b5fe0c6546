// The PHP tool: the command-line PHP's version and modules, the PHP-FPM
// service's version, php.ini and pool addresses, and that service with its php.ini.
#pragma once

#include <string>
#include <vector>

#include "core/http/http.h"
#include "core/panel/audit.h"
#include "php/parse.h"

namespace vt {

struct PHPInfo {
  std::string Version;                   // "version"
  std::vector<PHPExtension> Extensions;  // "extensions"
  std::string IniPath;                   // "ini_path"
  std::string Sapi;                      // "sapi"
  // The PHP-FPM the actions address (not the command-line PHP above).
  std::string FPMService;         // "fpm_service"
  std::string FPMVersion;         // "fpm_version"
  std::string FPMIniPath;         // "fpm_ini_path"
  std::vector<PHPPool> FPMPools;  // "fpm_pools"
};

// Runs the command-line php four times, then php-fpm -v and -i and reads its
// pool files; what fails stays empty.
PHPInfo getPHPInfo();

void handlePHPPage(const Request &req, Response &res, const Body &body);
void handlePHPApi(const Request &req, Response &res, const Body &body);
// The actions of handlePHPApi that only read (the audit skips them).
ReadOnlyActions phpReadOnlyActions();

}  // namespace vt
