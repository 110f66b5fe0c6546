// nginx sites: the page, the action dispatcher with its status cache, the
// deployment and TLS tasks, and the certificate download.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.h"
#include "core/panel/audit.h"
#include "core/system/jobs.h"
#include "nginx/site.h"

namespace vt {

void handleNginxPage(const Request &req, Response &res, const Body &body);
void handleNginx(const Request &req, Response &res, const Body &body);
void handleDownloadCert(const Request &req, Response &res, const Body &body);
// The actions of handleNginx that only read (the audit skips them).
ReadOnlyActions nginxReadOnlyActions();

// Forgets the cached status when `unit` is nginx's (a unit-changed listener).
void forgetNginxStatus(std::string_view unit);

// Background tasks: they report through the live log, and return how their job ends.
JobEnd runNginxCreate(NginxActionRequest request);
JobEnd runEnableSSL(std::string domain);

// A change to a site's file: `edit` turns its text into the new text (or says
// why it cannot). The change is made under the site files' lock and checked
// with `nginx -t` before and after: when it is what makes nginx refuse the
// configuration, the old file is put back. The previous text is kept as a
// version. nginx is not reloaded here.
struct SiteEdit {
  bool changed = false;
  std::optional<std::string> error;          // why nothing changed (the edit's refusal, a file error, nginx -t's words)
  std::optional<std::string> alreadyBroken;  // nginx -t's words before a kept change
};
using SiteEditFn = std::function<std::expected<std::string, std::string>(const std::string &config)>;
SiteEdit editSiteConfig(const std::string &domain, const SiteEditFn &edit);

// systemctl reload nginx; the failure's words go to the live log too.
std::optional<std::string> reloadNginx();

// Adds "127.0.0.1 DOMAIN" to the hosts file unless the domain is there already.
void updateHostsFile(const std::string &domain, const std::string &hostsPath = "/etc/hosts");

}  // namespace vt
