// What a client controls before any handler runs: the request target, the
// Cookie header, a Range header, an HTTP date and a JSON body. None of it may
// crash, hang or grow without bound, and what decodes must hold together.
// JSON is built exactly as the library's own parser builds it; config.json
// text (trusted, but read with out-of-range numbers skipped) is decoded too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/config.h"
#include "core/base/json.h"
#include "core/http/content.h"
#include "core/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);

  if (auto target = vt::decodeTarget(input)) {
    if (target->path.empty() || target->path.front() != '/') __builtin_trap();
    if (target->path.find('\0') != std::string::npos) __builtin_trap();
    vt::Request req;
    req.query = target->query;
    (void)req.queryParam("path");
  }

  vt::Request req;
  req.headers.add("Cookie", input);
  if (auto token = vt::getCookie(req, "session_token"); token && token->size() > input.size()) __builtin_trap();

  for (std::uint64_t bodySize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}}) {
    if (auto ranges = vt::parseRanges(input, bodySize)) {
      if (ranges->size() > vt::kMaxRanges) __builtin_trap();
      for (std::size_t i = 0; i < ranges->size(); ++i) {
        const auto &r = (*ranges)[i];
        if (r.first > r.last || r.last >= bodySize) __builtin_trap();
        if (i > 0 && r.first <= (*ranges)[i - 1].last + 1) __builtin_trap();  // sorted, merged
      }
    }
  }

  (void)vt::parseHttpDate(input);

  vt::Json mine = vt::parseJson(input);
  vt::Json library = vt::Json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (mine.is_discarded() != library.is_discarded()) __builtin_trap();
  if (!mine.is_discarded() && mine != library) __builtin_trap();
  (void)vt::parseConfig(input);

  if (auto doc = vt::parseJsonObject(input)) {
    (void)vt::memberString(*doc, "username");
    (void)vt::memberInt(*doc, "pid");
    (void)vt::toJsonText(*doc);
  }
  return 0;
}
