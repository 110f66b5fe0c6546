// The certificate the panel serves HTTPS with when none is configured:
// self-signed, ECDSA P-256, made once and reused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/server.h"

namespace vt {

// The machine's host name, "localhost" and the addresses of its interfaces.
struct CertNames {
  std::vector<std::string> dns, ips;
};
CertNames machineCertNames();

// dir/cert.pem and dir/key.pem: the ones already there, else new ones for
// `names` (the key written 0600 from its first byte).
std::expected<TlsFiles, std::string> ensureSelfSignedCertificate(const std::string &dir, const CertNames &names);

// The "tls" member of config.json text ({"cert": PATH, "key": PATH}); nullopt
// when absent; an error when it is there but not both paths.
std::expected<std::optional<TlsFiles>, std::string> parseTlsMember(const std::string &configText);

}  // namespace vt
