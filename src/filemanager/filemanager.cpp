#include "filemanager/filemanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "core/accounts.h"
#include "core/command.h"
#include "core/content.h"
#include "core/pages.h"
#include "core/static_files.h"
#include "filemanager/fs.h"

namespace vt {
namespace {

constexpr std::size_t kMaxActionBody = kMaxFileActionBody;

struct FileManagerRequest {
  std::string action, path, content, name;
  std::uint32_t mode = 0;
  std::string owner, group;
};

std::expected<FileManagerRequest, std::string> decodeRequest(std::string_view text) {
  auto object = parseJsonObject(text);
  if (!object) return std::unexpected(object.error());
  FileManagerRequest r;
  for (auto [key, field] : {std::pair{"action", &r.action}, {"path", &r.path}, {"content", &r.content},
                            {"name", &r.name}, {"owner", &r.owner}, {"group", &r.group}}) {
    auto value = memberString(*object, key);
    if (!value) return std::unexpected(value.error());
    if (*value) *field = std::move(**value);
  }
  auto mode = memberInt(*object, "mode");
  if (!mode) return std::unexpected(mode.error());
  if (*mode) {
    if (**mode < 0 || **mode > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected("json: cannot decode number " + std::to_string(**mode) + " into field mode of type uint32");
    r.mode = static_cast<std::uint32_t>(**mode);
  }
  return r;
}

void reply(Response &res, std::string_view status, std::string_view message, const Json *data = nullptr) {
  Json body = {{"status", status}, {"message", message}};
  if (data) body["data"] = *data;
  replyJson(res, 200, body);
}

void replyOutcome(Response &res, const std::expected<void, std::string> &done, std::string_view success) {
  if (done) reply(res, "success", success);
  else reply(res, "error", done.error());
}

Json toJson(const FileItem &item) {
  return Json{{"name", item.name},         {"size", item.size},     {"mode", item.mode}, {"mod_time", item.mod_time},
              {"is_dir", item.is_dir},     {"owner", item.owner},   {"group", item.group}};
}

std::expected<void, std::string> saveFile(const std::string &path, std::string_view content) {
  auto file = Replacement::begin(resolveLinks(path), 0644);
  if (!file) return std::unexpected(file.error());
  if (auto done = file->write(content); !done) return done;
  return file->commit();
}

std::expected<void, std::string> changeOwner(const FileManagerRequest &r) {
  auto account = lookupAccount(r.owner);
  if (!account) return std::unexpected("User not found");
  auto group = lookupGroup(r.group);
  if (!group) return std::unexpected("Group not found");
  if (::chown(r.path.c_str(), account->uid, *group) != 0) return std::unexpected(pathError("chown", r.path, errno));
  return {};
}

void runAction(Response &res, const FileManagerRequest &r) {
  const std::string &a = r.action;
  if (a == "list") {
    auto items = listDir(r.path);
    if (!items) return reply(res, "error", items.error());
    Json data = Json::array();
    for (const auto &item : *items) data.push_back(toJson(item));
    return reply(res, "success", "", &data);
  }
  if (a == "read") {
    auto content = readForEditor(r.path);
    if (!content) return reply(res, "error", content.error());
    return reply(res, "success", *content);
  }
  if (a == "save") return replyOutcome(res, saveFile(r.path, r.content), "File saved.");
  if (a == "chmod") {
    if (::chmod(r.path.c_str(), chmodBits(r.mode)) != 0) return reply(res, "error", pathError("chmod", r.path, errno));
    return reply(res, "success", "Permissions updated.");
  }
  if (a == "chown") return replyOutcome(res, changeOwner(r), "Ownership updated.");
  if (a == "delete") return replyOutcome(res, removeAll(r.path), "Deleted successfully.");
  if (a == "create_dir") return replyOutcome(res, makeDirs(joinPath(r.path, r.name)), "Directory created.");
  if (a == "create_file") return replyOutcome(res, createFile(joinPath(r.path, r.name)), "File created.");
  replyText(res, 400, "Unknown action");
}

void download(const Request &req, Response &res) {
  auto path = req.queryParam("path");
  if (!path || path->empty()) return replyText(res, 400, "Path required");
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return replyText(res, 404, "File not found");
  if (S_ISDIR(st.st_mode)) return replyText(res, 400, "Cannot download directory");
  // Opened without blocking: a named pipe with no writer must not hold the request.
  int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return replyText(res, 404, "File not found");
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return replyText(res, 400, "Cannot download directory");
    return replyText(res, 400, "Cannot download: not a regular file");
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 512)), '\0');
  ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::string name(lastElement(*path));
  res.setHeader("Content-Disposition", contentDisposition(name));
  serveFile(req, res, fd, size, {contentTypeFor(name, head), "", st.st_mtim.tv_sec});
}

}  // namespace

void handleFileManagerPage(const Request &req, Response &res, const Body &) {
  TemplateData data = getTemplateData(req);
  data.InitialPath = getHomeForSession(data.IsAuthenticated ? data.User : "");
  servePage(req, res, {"filemanager", "[FileManager]", PageErrorStyle::Inline, "Page Render"}, data);
}

void handleFileManagerApi(const Request &req, Response &res, const Body &body) {
  if (req.method == "GET") return download(req, res);
  if (req.method != "POST") return replyText(res, 405, "Method not allowed");
  if (req.header("Content-Type").starts_with("multipart/form-data")) return handleUpload(req, res, body);
  auto text = body.read(kMaxActionBody);
  if (!text) return replyBodyError(res, text.error());
  auto request = decodeRequest(*text);
  if (!request) return replyText(res, 400, request.error());
  runAction(res, *request);
}

}  // namespace vt
