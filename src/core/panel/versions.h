// The replies of the editors' kept versions, the same for every page that
// keeps them (the nginx sites, php.ini, the MySQL configuration).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.h"

namespace vt {

// {"status":"success","versions":[...]}: the kept versions of `path`, newest first.
void replyVersions(Response &res, const std::string &path);

// {"status":"success","content":...}: the kept version `id` of `path`. When
// there is no such version nothing is answered and the reason is returned:
// each page answers it in its own words.
std::optional<std::string> replyReadVersion(Response &res, const std::string &path, std::string_view id);

}  // namespace vt
