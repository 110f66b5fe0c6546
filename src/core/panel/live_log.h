// The live log as browsers receive it: /api/logs, a server-sent event per line.
#pragma once

#include <string>
#include <string_view>

#include "core/http/event_stream.h"
#include "core/http/http.h"

namespace vt {

void handleLogStream(const Request &req, Response &res, const Body &body);

}  // namespace vt
