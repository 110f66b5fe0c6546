// The file manager: /files (the page) and /api/files (download, the JSON
// actions, and uploads).
#pragma once

#include <cstddef>

#include "core/http/http.h"
#include "core/panel/audit.h"
#include "filemanager/fs.h"

namespace vt {

// The largest JSON action body: a save carries at most the largest file
// `read` gives, written as JSON text (a control character becomes six
// characters). The route table reads bodies of /api/files up to this.
inline constexpr std::size_t kMaxFileActionBody = 6 * kMaxEditBytes + 1024 * 1024;

void handleFileManagerPage(const Request &req, Response &res, const Body &body);
void handleFileManagerApi(const Request &req, Response &res, const Body &body);
// The actions of handleFileManagerApi that only read (the audit skips them).
ReadOnlyActions fileManagerReadOnlyActions();
// A multipart/form-data POST to /api/files: one file into a folder.
void handleUpload(const Request &req, Response &res, const Body &body);

}  // namespace vt
