// The PHP tool: the command-line PHP's version and modules, and the PHP-FPM
// service with its php.ini.
#pragma once

#include <string>
#include <vector>

#include "core/http.h"
#include "php/parse.h"

namespace vt {

struct PHPInfo {
  std::string Version;                  // "version"
  std::vector<PHPExtension> Extensions;  // "extensions"
  std::string IniPath;                  // "ini_path"
  std::string Sapi;                     // "sapi"
};

// Runs the command-line php four times; what fails stays empty.
PHPInfo getPHPInfo();

void handlePHPPage(const Request &req, Response &res, const Body &body);
void handlePHPApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
