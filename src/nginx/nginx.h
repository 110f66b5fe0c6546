// nginx sites: the page, the action dispatcher with its status cache, the
// deployment and TLS tasks, and the certificate download.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"
#include "nginx/site.h"

namespace vt {

void handleNginxPage(const Request &req, Response &res, const Body &body);
void handleNginx(const Request &req, Response &res, const Body &body);
void handleDownloadCert(const Request &req, Response &res, const Body &body);

// Forgets the cached status when `unit` is nginx's (a unit-changed listener).
void forgetNginxStatus(std::string_view unit);

// Background tasks; they report through the live log only.
void runNginxCreate(NginxActionRequest request);
void runEnableSSL(std::string domain);

// Adds "127.0.0.1 DOMAIN" to the hosts file unless the domain is there already.
void updateHostsFile(const std::string &domain, const std::string &hostsPath = "/etc/hosts");

}  // namespace vt
