// The opening every JSON API shares: a method other than POST is refused,
// the body is read, the JSON is decoded. Each refusal is worded the way the
// route has always answered (its pages and scripts read those replies).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/json.h"
#include "core/http/http.h"

namespace vt {

enum class ApiStyle {
  // Plain text: "Method not allowed", the body reader's words (413 too
  // large, 400 cut short), a 400 with the decoder's words.
  Text,
  // {"status":"error","message":...}: "Method not allowed"; a body that
  // cannot be read or decoded is "Invalid request" (with the reader's status).
  Json,
};

// The 400 of a request whose body did not decode: `words` in the Text style,
// "Invalid request" in the Json style.
void refuseRequest(Response &res, ApiStyle style, std::string_view words);

// The body of a POST, read whole (at most `limit` bytes). Anything else has
// been answered (405, or the reason the body could not be read) and gives nullopt.
std::optional<std::string> openPost(const Request &req, Response &res, const Body &body, ApiStyle style,
                                    std::size_t limit = kMaxJsonBody);

// openPost, then the body decoded by `decode` (text in, std::expected out);
// a body it refuses is answered 400 (refuseRequest) and gives nullopt.
template <class Decode>
auto openJsonPost(const Request &req, Response &res, const Body &body, ApiStyle style, Decode &&decode,
                  std::size_t limit = kMaxJsonBody)
    -> std::optional<typename std::invoke_result_t<Decode &, std::string_view>::value_type> {
  auto text = openPost(req, res, body, style, limit);
  if (!text) return std::nullopt;
  auto decoded = decode(std::string_view(*text));
  if (!decoded) {
    refuseRequest(res, style, decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

// openPost, then the body as one JSON object.
inline std::optional<Json> openJsonPost(const Request &req, Response &res, const Body &body, ApiStyle style,
                                        std::size_t limit = kMaxJsonBody) {
  return openJsonPost(req, res, body, style, parseJsonObject, limit);
}

}  // namespace vt
