// certbot at work: a certificate got for a site and its TLS lines pointed at
// it, a renewal, a removal. Each runs on a job's thread and reports through
// the live log; the last line says how it ended, and the job ends as it returns.
#pragma once

#include <optional>
#include <string>

#include "core/system/jobs.h"
#include "nginx/acme.h"

namespace vt {

// The settings of config.json.
AcmeSettings acmeSettings();

// Lines that start a successful job's last word.
inline constexpr std::string_view kAcmeIssued = "SUCCESS: ACME certificate";
inline constexpr std::string_view kAcmeRenewed = "SUCCESS: Renewed the certificate";

// Sends `line` to the live log and ends the job as failed.
JobEnd failedWith(const std::string &line);

// Makes the challenge folder (0755) when it is missing; the error says why it could not.
std::optional<std::string> makeAcmeWebroot();

// For a site that nginx serves on HTTP: the challenge location (added when
// missing, nginx reloaded), certbot certonly, then the site's TLS lines
// pointed at the new certificate and nginx reloaded. On any failure the site
// keeps the configuration it had, and the log says why in certbot's words.
JobEnd runAcmeCertificate(const std::string &domain, const AcmeSettings &settings);

// certbot renew of the site's certificate, now; certbot's deploy hook reloads nginx.
JobEnd runAcmeRenew(const std::string &domain, const AcmeSettings &settings);

// certbot delete of the site's certificate, when certbot has one of that name.
void deleteAcmeCertificate(const std::string &domain);

}  // namespace vt
