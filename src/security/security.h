// The account's own security page: enrolling in and leaving TOTP.
#pragma once

#include <string>

#include "core/http/http.h"

namespace vt {

// The QR code of `text` as an SVG image (one path, 4 modules of margin).
std::string qrSvg(const std::string &text);
// otpauth://totp/Vantorel:<user>?secret=...&issuer=Vantorel
std::string otpauthUri(const std::string &user, const std::string &secret);

void handleSecurityPage(const Request &req, Response &res, const Body &body);
void handleSecurityApi(const Request &req, Response &res, const Body &body);

}  // namespace vt
