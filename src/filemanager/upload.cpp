// Uploads: the body is read as it arrives and the file part goes straight to
// disk (into its target folder when the form named it first, else into a
// spool file that vanishes with the request); the form's checks come after.
// A file of the same name is replaced (keeping its mode and owner) unless the
// form says `overwrite` 0: then the upload is answered 409 and the old file
// stays as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "core/base/fd.h"
#include "core/http/multipart.h"
#include "core/system/files.h"
#include "filemanager/filemanager.h"
#include "filemanager/fs.h"

namespace vt {
namespace {

constexpr std::size_t kMaxTextField = 16 * 1024;

// The folder for spool files: $TMPDIR, else /tmp.
std::string spoolFolder() {
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// What is wrong with the name a file would be stored under; nothing when it will do.
std::optional<std::string> badFileName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "Invalid file name: contains a NUL byte";
  if (name.empty()) return "Invalid file name: empty";
  if (name == "." || name == "..") return fmt::format("Invalid file name \"{}\": it names a folder, not a file", name);
  if (name.size() > 255) return fmt::format("Invalid file name: {} bytes long, the limit is 255", name.size());
  return std::nullopt;
}

constexpr std::string_view kNulInPath = "Invalid path: contains a NUL byte";

// The `overwrite` field: "1"/"true" or "0"/"false"; absent or empty: replace.
std::optional<bool> overwriteValue(std::string_view text) {
  if (text == "1" || text == "true" || text.empty()) return true;
  if (text == "0" || text == "false") return false;
  return std::nullopt;
}

constexpr std::string_view kBadOverwrite = "Invalid overwrite: use 1 to replace an existing file, 0 to keep it";

// Whether anything (a file, a folder, a link) already has the target's name.
bool targetExists(const std::string &target) {
  struct stat st {};
  return ::lstat(target.c_str(), &st) == 0;
}

std::string existsText(const std::string &name, const std::string &folder) {
  return fmt::format("{} already exists in {}: it was left as it was", name, folder);
}

// New files are made as open(2) would make them: 0666 before the umask.
ReplaceOptions uploadOptions() {
  ReplaceOptions options;
  options.modeIfNew = 0666;
  options.newModeThroughUmask = true;
  return options;
}

// One upload as its parts arrive.
struct UploadForm {
  std::optional<std::string> path;  // the query's, else the first field's
  bool pathFromQuery = false;
  std::optional<std::string> overwrite;  // the query's, else the first field's
  bool haveFile = false;
  std::string storedName;
  // Where the file's data goes: straight into the target, or a spool file.
  std::optional<FileReplacement> direct;
  std::string directTarget;
  std::optional<std::string> directError;  // the write into the target failed
  Fd spool;
  std::optional<std::string> refusal;  // a 400 found while the form was read

  enum class Sink { None, Path, Overwrite, File, Drop } sink = Sink::None;
  std::string field;
};

}  // namespace

void handleUpload(const Request &req, Response &res, const Body &body) {
  UploadForm form;
  if (auto query = req.queryParam("path")) {
    if (query->find('\0') != std::string::npos) return replyText(res, 400, std::string(kNulInPath));
    form.path = std::move(*query);
    form.pathFromQuery = true;
  }
  if (auto query = req.queryParam("overwrite")) form.overwrite = std::move(*query);
  auto tooLarge = [] { return std::unexpected(BodyError{400, "Upload too large"}); };

  MultipartSink sink{
      .begin = [&](const FormPart &part) -> MultipartStep {
        form.field.clear();
        form.sink = UploadForm::Sink::Drop;
        if (part.name == "file" && part.filename && !part.filename->empty() && !form.haveFile) {
          form.haveFile = true;
          form.sink = UploadForm::Sink::File;
          form.storedName = std::string(lastElement(*part.filename));
          if (auto bad = badFileName(form.storedName)) form.refusal = *bad;
          else if (form.path && form.path->find('\0') != std::string::npos) form.refusal = kNulInPath;
          if (form.refusal) return std::unexpected(BodyError{400, *form.refusal});
          if (form.path && !form.path->empty()) {
            // The folder is known: write into it from the first byte on.
            form.directTarget = joinPath(*form.path, form.storedName);
            if (auto file = FileReplacement::begin(form.directTarget, uploadOptions()))
              form.direct.emplace(std::move(*file));
          }
          if (!form.direct) {
            form.spool.fd = ::open(spoolFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (form.spool.fd < 0)
              return std::unexpected(BodyError{500, "Failed to save file: cannot spool the upload"});
          }
        } else if (part.name == "path" && !part.filename && !form.path) {
          form.sink = UploadForm::Sink::Path;
        } else if (part.name == "overwrite" && !part.filename && !form.overwrite) {
          form.sink = UploadForm::Sink::Overwrite;
        }
        return {};
      },
      .data = [&](std::string_view piece) -> MultipartStep {
        switch (form.sink) {
          case UploadForm::Sink::Path:
          case UploadForm::Sink::Overwrite:
            if (form.field.size() + piece.size() > kMaxTextField) return tooLarge();
            form.field.append(piece);
            break;
          case UploadForm::Sink::File:
            if (form.direct) {
              if (form.directError) break;
              if (auto done = form.direct->write(piece); !done) form.directError = done.error();
            } else if (!writeAll(form.spool.fd, piece)) {
              return std::unexpected(
                  BodyError{500, "Failed to save file: " + pathError("write", "upload spool", errno)});
            }
            break;
          default: break;
        }
        return {};
      },
      .end = [&]() -> MultipartStep {
        if (form.sink == UploadForm::Sink::Path) form.path = std::move(form.field);
        if (form.sink == UploadForm::Sink::Overwrite) form.overwrite = std::move(form.field);
        form.sink = UploadForm::Sink::None;
        return {};
      },
  };

  auto parsed = streamMultipart(req, body, std::numeric_limits<std::size_t>::max(), std::move(sink));
  if (form.refusal) return replyText(res, 400, *form.refusal);
  if (!parsed) {
    if (parsed.error().status == 500) return replyText(res, 500, parsed.error().message);
    return replyText(res, 400, "Upload too large");
  }
  if (!form.path || form.path->empty()) return replyText(res, 400, "Target path required");
  if (!form.haveFile) return replyText(res, 400, "File required");
  if (form.path->find('\0') != std::string::npos) return replyText(res, 400, std::string(kNulInPath));
  auto overwrite = overwriteValue(form.overwrite.value_or(""));
  if (!overwrite) return replyText(res, 400, std::string(kBadOverwrite));

  std::string target = joinPath(*form.path, form.storedName);
  if (!*overwrite && targetExists(target)) return replyText(res, 409, existsText(form.storedName, *form.path));
  if (form.direct) {
    if (form.directError) return replyText(res, 500, "Failed to save file: " + systemText(*form.directError));
    if (auto done = form.direct->commit(); !done)
      return replyText(res, 500, "Failed to save file: " + systemText(done.error()));
  } else {
    auto file = FileReplacement::begin(target, uploadOptions());
    if (!file) return replyText(res, 500, "Failed to create file: " + systemText(file.error()));
    if (auto done = file->copyFrom(form.spool.fd); !done)
      return replyText(res, 500, "Failed to save file: " + systemText(done.error()));
    if (auto done = file->commit(); !done)
      return replyText(res, 500, "Failed to save file: " + systemText(done.error()));
  }
  replyJson(res, 200, Json{{"status", "success"}, {"message", "Uploaded: " + form.storedName}});
}

}  // namespace vt
