// /static/: the compiled-in static folder, served from memory with a
// one-year cache lifetime and, where the browser takes it, a variant
// compressed at build time.
#pragma once

#include <string_view>

#include "core/http/http.h"

namespace vt {

// The content type for a file name, from its extension (or its first bytes).
std::string contentTypeFor(std::string_view name, std::string_view content);

enum class Encoding { Identity, Gzip, Brotli };
// The best encoding the Accept-Encoding header allows among those available.
Encoding chooseEncoding(std::string_view acceptEncoding, bool haveGzip, bool haveBrotli);

void handleStatic(const Request &req, Response &res, const Body &body);

}  // namespace vt
