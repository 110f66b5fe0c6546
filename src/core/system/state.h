// The panel's own state on disk (/var/lib/vantorel): the TLS certificate
// it made and the TOTP secrets.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vt {

// /var/lib/vantorel, or $VT_STATE_DIR when set (tests keep their own).
std::string stateDir();

// Makes dir (and its missing parents) with the given mode; an existing one is left as it is.
std::expected<void, std::string> makeDirs(const std::string &dir, unsigned mode = 0700);

}  // namespace vt
