/*
 * Answers a request for the index page by handing it to servePage.
 */
#include "home/home.h"

#include "core/pages.h"

namespace vt {

void handleIndex(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"index", "[Home]", PageErrorStyle::Inline, "Index Render"});
}

}  // namespace vt
