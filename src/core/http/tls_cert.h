// The certificate the panel serves HTTPS with when none is configured:
// self-signed, ECDSA P-256, made once and reused.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/http/server.h"

namespace vt {

// The machine's host name, "localhost" and the addresses of its interfaces.
struct CertNames {
  std::vector<std::string> dns, ips;
};
CertNames machineCertNames();

// A certificate of our own is valid this long and is made anew when it has
// less than kCertRenewBefore left (or cannot be read).
inline constexpr std::chrono::days kCertValidity{365};
inline constexpr std::chrono::days kCertRenewBefore{30};

// dir/cert.pem and dir/key.pem: the ones already there while they have at
// least kCertRenewBefore left at `now`, else new ones for `names`, valid
// from `now` for kCertValidity (the key written 0600 from its first byte).
std::expected<TlsFiles, std::string> ensureSelfSignedCertificate(
    const std::string &dir, const CertNames &names,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The "tls" member of config.json text ({"cert": PATH, "key": PATH}); nullopt
// when absent; an error when it is there but not both paths.
std::expected<std::optional<TlsFiles>, std::string> parseTlsMember(const std::string &configText);

}  // namespace vt
