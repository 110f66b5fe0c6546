/*
 * Answers with a path's kept versions or the content of one; a failed read leaves the response
 * untouched and returns the error for the caller to answer.
 */
#include "core/panel/versions.h"

#include "core/system/history.h"

namespace vt {

void replyVersions(Response &res, const std::string &path) {
  replyJson(res, 200, Json{{"status", "success"}, {"versions", versionsJson(path)}});
}

std::optional<std::string> replyReadVersion(Response &res, const std::string &path, std::string_view id) {
  auto content = readVersion(path, id);
  if (!content) return content.error();
  replyJson(res, 200, Json{{"status", "success"}, {"content", *content}});
  return std::nullopt;
}

}  // namespace vt
