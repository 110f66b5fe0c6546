/*
 * Answers the file manager's HTTP requests: the page, file downloads and the JSON actions that
 * list, read, change and delete files. handleFileManagerApi picks the route: a GET is a download,
 * a multipart POST goes to handleUpload, and the rest is decoded into a FileManagerRequest and
 * dispatched by action name through the kFileActions table. The handlers there call the
 * file-system functions and turn their results into JSON replies. An action that fails on the file
 * system is answered with HTTP 200 and an "error" status in the body, while a save without content
 * or an unknown action gets a plain 400.
 */
#include "filemanager/filemanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>

#include <fmt/core.h>

#include "core/http/content.h"
#include "core/http/handler.h"
#include "core/http/static_files.h"
#include "core/panel/actions.h"
#include "core/panel/pages.h"
#include "core/system/accounts.h"
#include "core/system/command.h"
#include "core/system/files.h"
#include "filemanager/fs.h"

namespace vt {
namespace {

// Works out at 49 MiB: six times the 8 MiB edit limit, plus 1 MiB.
constexpr std::size_t kMaxActionBody = kMaxFileActionBody;

// One struct serves all the actions, and each handler reads just the fields it needs. A string
// member missing from the JSON stays empty here; only content keeps absent and empty apart.
struct FileManagerRequest {
  std::string action, path, name;
  std::optional<std::string> content;  // absent is not the same as empty
  std::uint32_t mode = 0;
  std::string owner, group;
};

// The bits a mode word may carry: permissions, the octal places the word
// leaves unused (ignored), and the special and type flags.
constexpr std::uint32_t kModeWordBits = 07777 | modebits::kSticky | modebits::kCharDevice | modebits::kSetGid |
                                        modebits::kSetUid | modebits::kSocket | modebits::kNamedPipe |
                                        modebits::kDevice | modebits::kSymlink | modebits::kDir;

// Copies the known members out of the JSON object and stops at the first one that is malformed, so
// a handler never sees a half-decoded request.
std::expected<FileManagerRequest, std::string> decodeRequest(std::string_view text) {
  auto object = parseJsonObject(text);
  if (!object) return std::unexpected(object.error());
  FileManagerRequest r;
  for (auto [key, field] : {std::pair{"action", &r.action},
                            {"path", &r.path},
                            {"name", &r.name},
                            {"owner", &r.owner},
                            {"group", &r.group}}) {
    auto value = memberString(*object, key);
    if (!value) return std::unexpected(value.error());
    if (*value) *field = std::move(**value);
    // A NUL byte would end the name where the system reads it: "keep\0.bak" is "keep".
    if (field->find('\0') != std::string::npos)
      return std::unexpected(fmt::format("Invalid {}: contains a NUL byte", key));
  }
  auto content = memberString(*object, "content");
  if (!content) return std::unexpected(content.error());
  r.content = std::move(*content);
  auto mode = memberInt(*object, "mode");
  if (!mode) return std::unexpected(mode.error());
  if (*mode) {
    // The range is checked before the cast, which would otherwise wrap: -1 would become
    // 4294967295, a word with every flag set.
    if (**mode < 0 || **mode > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected("json: cannot decode number " + std::to_string(**mode) +
                             " into field mode of type uint32");
    r.mode = static_cast<std::uint32_t>(**mode);
    // Catches octal digits sent as a decimal number. 4755 is 4096 + 659, so bit 12 is set, which
    // no mode word carries, and the request is refused. The intended permissions 0755 arrive as
    // 493.
    if (r.mode & ~kModeWordBits)
      return std::unexpected(
          fmt::format("Invalid mode {}: permissions are at most 07777; set-user-ID, set-group-ID "
                      "and sticky travel in bits 23, 22 and 20",
                      r.mode));
  }
  return r;
}

// The HTTP status is 200 for success and error alike; callers tell them apart by the status in the
// body. Without data the reply carries an empty object.
void reply(Response &res, std::string_view status, std::string_view message, const Json *data = nullptr) {
  replyResult(res, 200, status, message, data ? Json{{"data", *data}} : Json::object());
}

void replyOutcome(Response &res, const std::expected<void, std::string> &done, std::string_view success) {
  if (done) reply(res, "success", success);
  else reply(res, "error", done.error());
}

Json toJson(const FileItem &item) {
  return Json{{"name", item.name},     {"size", item.size},   {"mode", item.mode},  {"mod_time", item.mod_time},
              {"is_dir", item.is_dir}, {"owner", item.owner}, {"group", item.group}};
}

// A save keeps the file's previous content in its history.
std::expected<void, std::string> saveFile(const std::string &path, std::string_view content) {
  ReplaceOptions options;
  options.newModeThroughUmask = true;
  options.keepVersion = true;
  auto saved = replaceFile(path, content, options);
  // The core's error text is brought to the same lower-case wording as pathError, so a failed save
  // reads like the other failures.
  if (!saved) return std::unexpected(systemText(saved.error()));
  return {};
}

// Both names are resolved before chown runs, so an unknown group leaves the owner unchanged too.
// chown follows a symbolic link and changes its target.
std::expected<void, std::string> changeOwner(const FileManagerRequest &r) {
  auto account = lookupAccount(r.owner);
  if (!account) return std::unexpected("User not found");
  auto group = lookupGroup(r.group);
  if (!group) return std::unexpected("Group not found");
  if (::chown(r.path.c_str(), account->uid, *group) != 0) return std::unexpected(pathError("chown", r.path, errno));
  return {};
}

using FileHandler = void (*)(Response &, const FileManagerRequest &);

// The single list of actions: dispatchAction finds the handler by name, and the readOnly marks
// feed fileManagerReadOnlyActions. An action that changes anything must not carry the mark, or the
// audit would skip it.
constexpr Action<FileHandler> kFileActions[] = {
    {.name = "list",
     .handler =
         [](Response &res, const FileManagerRequest &r) {
           auto items = listDir(r.path);
           if (!items) return reply(res, "error", items.error());
           // Starting from an array makes an empty folder answer with an empty list.
           Json data = Json::array();
           for (const auto &item : *items) data.push_back(toJson(item));
           reply(res, "success", "", &data);
         },
     .readOnly = true},
    {.name = "read",
     .handler =
         [](Response &res, const FileManagerRequest &r) {
           auto content = readForEditor(r.path);
           if (!content) return reply(res, "error", content.error());
           // The text travels in the message field, not in data as a listing does.
           reply(res, "success", *content);
         },
     .readOnly = true},
    {.name = "save",
     .handler =
         [](Response &res, const FileManagerRequest &r) {
           // Only a content that is there, even empty, replaces the file's.
           if (!r.content) return replyText(res, 400, "content is required");
           replyOutcome(res, saveFile(r.path, *r.content), "File saved.");
         }},
    {.name = "chmod",
     .handler =
         [](Response &res, const FileManagerRequest &r) {
           // A word taken from a listing can be sent back as it is, because chmodBits drops the
           // type flags.
           if (::chmod(r.path.c_str(), chmodBits(r.mode)) != 0)
             return reply(res, "error", pathError("chmod", r.path, errno));
           reply(res, "success", "Permissions updated.");
         }},
    {.name = "chown",
     .handler = [](Response &res,
                   const FileManagerRequest &r) { replyOutcome(res, changeOwner(r), "Ownership updated."); }},
    {.name = "delete",
     .handler = [](Response &res,
                   const FileManagerRequest &r) { replyOutcome(res, removeAll(r.path), "Deleted successfully."); }},
    {.name = "create_dir",
     .handler =
         [](Response &res, const FileManagerRequest &r) {
           // The name may hold several levels: "a/b" creates a and then b inside it.
           replyOutcome(res, makeDirs(joinPath(r.path, r.name)), "Directory created.");
         }},
    {.name = "create_file",
     .handler =
         [](Response &res, const FileManagerRequest &r) {
           // Unlike create_dir this makes no parents, so the folder in path has to exist.
           replyOutcome(res, createFile(joinPath(r.path, r.name)), "File created.");
         }},
};

void download(const Request &req, Response &res) {
  auto path = req.queryParam("path");
  if (!path || path->empty()) return replyText(res, 400, "Path required");
  if (path->find('\0') != std::string::npos) return replyText(res, 400, "Invalid path: contains a NUL byte");
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return replyText(res, 404, "File not found");
  if (S_ISDIR(st.st_mode)) return replyText(res, 400, "Cannot download directory");
  // Opened without blocking: a named pipe with no writer must not hold the request.
  int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return replyText(res, 404, "File not found");
  // The path may point to something else since the stat above, so the type is checked again on the
  // descriptor that will be served, and size and time come from it as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return replyText(res, 400, "Cannot download directory");
    return replyText(res, 400, "Cannot download: not a regular file");
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // At most 512 bytes are read to help choose the content type; a 100-byte file gives a 100-byte
  // buffer.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 512)), '\0');
  // pread leaves the file offset where it was, at the start. A failed read counts as an empty head
  // and does not stop the download.
  ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::string name(lastElement(*path));
  res.setHeader("Content-Disposition", contentDisposition(name));
  // The descriptor is handed over here; this function closes it only on the refusal path above.
  serveFile(req, res, fd, size, {contentTypeFor(name, head), "", st.st_mtim.tv_sec});
}

}  // namespace

ReadOnlyActions fileManagerReadOnlyActions() { return readOnlyActions(kFileActions); }

void handleFileManagerPage(const Request &req, Response &res, const Body &) {
  TemplateData data = getTemplateData(req);
  // Without a login the home folder is looked up for an empty user name.
  data.InitialPath = getHomeForSession(data.IsAuthenticated ? data.User : "");
  servePage(req, res, {"filemanager", "[FileManager]", PageErrorStyle::Inline, "Page Render"}, data);
}

void handleFileManagerApi(const Request &req, Response &res, const Body &body) {
  if (req.method == "GET") return download(req, res);
  // Only the start is compared, because the header goes on with the boundary. This test has to
  // come before openJsonPost, which takes the body as JSON.
  if (req.method == "POST" && req.header("Content-Type").starts_with("multipart/form-data"))
    return handleUpload(req, res, body);
  auto request = openJsonPost(req, res, body, ApiStyle::Text, decodeRequest, kMaxActionBody);
  if (!request) return;
  // A request without an action has an empty name, which matches no table entry and ends here too.
  if (!dispatchAction(kFileActions, request->action, res, *request)) replyText(res, 400, "Unknown action");
}

}  // namespace vt
