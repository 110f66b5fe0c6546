// Uploads: the body is read as it arrives and the file part goes straight to
// disk (into its target folder when the form named it first, else into a
// spool file that vanishes with the request); the form's checks come after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "core/fd.h"
#include "core/multipart.h"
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

// One upload as its parts arrive.
struct UploadForm {
  std::optional<std::string> path;  // the query's, else the first field's
  bool pathFromQuery = false;
  bool haveFile = false;
  std::string storedName;
  // Where the file's data goes: straight into the target, or a spool file.
  std::optional<Replacement> direct;
  std::string directTarget;
  std::optional<std::string> directError;  // the write into the target failed
  Fd spool;

  enum class Sink { None, Path, File, Drop } sink = Sink::None;
  std::string field;
};

}  // namespace

void handleUpload(const Request &req, Response &res, const Body &body) {
  UploadForm form;
  if (auto query = req.queryParam("path")) {
    form.path = std::move(*query);
    form.pathFromQuery = true;
  }
  auto tooLarge = [] { return std::unexpected(BodyError{400, "Upload too large"}); };

  MultipartSink sink{
      .begin = [&](const FormPart &part) -> MultipartStep {
        form.field.clear();
        form.sink = UploadForm::Sink::Drop;
        if (part.name == "file" && part.filename && !part.filename->empty() && !form.haveFile) {
          form.haveFile = true;
          form.sink = UploadForm::Sink::File;
          form.storedName = std::string(lastElement(*part.filename));
          if (form.path && !form.path->empty()) {
            // The folder is known: write into it from the first byte on.
            form.directTarget = resolveLinks(joinPath(*form.path, form.storedName));
            if (auto file = Replacement::begin(form.directTarget, 0666)) form.direct.emplace(std::move(*file));
          }
          if (!form.direct) {
            form.spool.fd = ::open(spoolFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (form.spool.fd < 0) return std::unexpected(BodyError{500, "Failed to save file: cannot spool the upload"});
          }
        } else if (part.name == "path" && !part.filename && !form.path) {
          form.sink = UploadForm::Sink::Path;
        }
        return {};
      },
      .data = [&](std::string_view piece) -> MultipartStep {
        switch (form.sink) {
          case UploadForm::Sink::Path:
            if (form.field.size() + piece.size() > kMaxTextField) return tooLarge();
            form.field.append(piece);
            break;
          case UploadForm::Sink::File:
            if (form.direct) {
              if (form.directError) break;
              if (auto done = form.direct->write(piece); !done) form.directError = done.error();
            } else if (!writeAll(form.spool.fd, piece)) {
              return std::unexpected(BodyError{500, "Failed to save file: " + pathError("write", "upload spool", errno)});
            }
            break;
          default:
            break;
        }
        return {};
      },
      .end = [&]() -> MultipartStep {
        if (form.sink == UploadForm::Sink::Path) form.path = std::move(form.field);
        form.sink = UploadForm::Sink::None;
        return {};
      },
  };

  auto parsed = streamMultipart(req, body, std::numeric_limits<std::size_t>::max(), std::move(sink));
  if (!parsed) {
    if (parsed.error().status == 500) return replyText(res, 500, parsed.error().message);
    return replyText(res, 400, "Upload too large");
  }
  if (!form.path || form.path->empty()) return replyText(res, 400, "Target path required");
  if (!form.haveFile) return replyText(res, 400, "File required");

  if (form.direct) {
    if (form.directError) return replyText(res, 500, "Failed to save file: " + *form.directError);
    if (auto done = form.direct->commit(); !done) return replyText(res, 500, "Failed to save file: " + done.error());
  } else {
    auto file = Replacement::begin(resolveLinks(joinPath(*form.path, form.storedName)), 0666);
    if (!file) return replyText(res, 500, "Failed to create file: " + file.error());
    if (auto done = file->copyFrom(form.spool.fd); !done) return replyText(res, 500, "Failed to save file: " + done.error());
    if (auto done = file->commit(); !done) return replyText(res, 500, "Failed to save file: " + done.error());
  }
  replyJson(res, 200, Json{{"status", "success"}, {"message", "Uploaded: " + form.storedName}});
}

}  // namespace vt
