// The file manager: /files (the page) and /api/files (download, the JSON
// actions, and uploads).
#pragma once

#include "core/http.h"

namespace vt {

void handleFileManagerPage(const Request &req, Response &res, const Body &body);
void handleFileManagerApi(const Request &req, Response &res, const Body &body);
// A multipart/form-data POST to /api/files: one file into a folder.
void handleUpload(const Request &req, Response &res, const Body &body);

}  // namespace vt
