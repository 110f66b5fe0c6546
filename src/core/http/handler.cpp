/*
 * Opens POST requests for the JSON APIs and writes each refusal in the route's own style; after a
 * nullopt the reply is complete and the caller should just return.
 */
#include "core/http/handler.h"

namespace vt {

void refuseRequest(Response &res, ApiStyle style, std::string_view words) {
  if (style == ApiStyle::Text) return replyText(res, 400, words);
  replyError(res, 400, "Invalid request");
}

std::optional<std::string> openPost(const Request &req, Response &res, const Body &body, ApiStyle style,
                                    std::size_t limit) {
  if (req.method != "POST") {
    if (style == ApiStyle::Text) replyText(res, 405, "Method not allowed");
    else replyError(res, 405, "Method not allowed");
    return std::nullopt;
  }
  // Reached only for a POST, so a refused method leaves the body unread.
  auto text = body.read(limit);
  if (text) return std::move(*text);
  if (style == ApiStyle::Text) replyBodyError(res, text.error());
  else replyError(res, text.error().status, "Invalid request");
  return std::nullopt;
}

}  // namespace vt
