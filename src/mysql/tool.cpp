/*
 * Runs a MySQL client tool that reads its password from a temporary file. runMySQLTool checks for
 * NUL bytes, has the file written, puts its path first among the arguments and starts the process.
 * The file object is local to that function, so the file exists until runProcess has returned and
 * is then unlinked.
 */
#include "mysql/tool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "mysql/parse.h"

namespace vt {

std::expected<MySQLOptionFile, std::string> MySQLOptionFile::create(const std::string &password) {
  auto text = clientOptionFile(password);
  if (!text) return std::unexpected("the password holds a NUL byte");
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // mkostemp overwrites the six X in place, so afterwards `path` holds the real name.
  std::string path = (ec ? std::filesystem::path("/tmp") : dir) / "vt-mysql-XXXXXX";
  // mkostemp: O_CREAT|O_EXCL, mode 0600 from the start.
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("option file: ") + std::strerror(errno));
  // From here on the destructor unlinks the file on each early return too.
  MySQLOptionFile file(path);
  std::string_view rest = *text;
  while (!rest.empty()) {
    // write may take only part of the text; the loop goes on with the rest.
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close, which may change errno.
      std::string why = std::strerror(errno);
      close(fd);
      return std::unexpected("option file: " + why);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return std::unexpected(std::string("option file: ") + std::strerror(errno));
  return file;
}

MySQLOptionFile::~MySQLOptionFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

std::vector<std::string> MySQLOptionFile::toolArgs(const std::string &tool, const std::string &user,
                                                   const std::vector<std::string> &args) const {
  std::vector<std::string> all{tool, "--defaults-extra-file=" + path_, "-u", user};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::expected<ProcessResult, std::string> runMySQLTool(const std::string &tool, const std::string &user,
                                                       const std::string &password,
                                                       const std::vector<std::string> &args, SpawnOptions options) {
  // A process argument ends at its first NUL, so the tool would see a shortened value.
  for (const auto &a : args)
    if (a.find('\0') != std::string::npos) return std::unexpected("an argument holds a NUL byte");
  if (user.find('\0') != std::string::npos) return std::unexpected("the account name holds a NUL byte");
  auto file = MySQLOptionFile::create(password);
  if (!file) return std::unexpected(file.error());
  options.args = file->toolArgs(tool, user, args);
  return runProcess(options);
}

}  // namespace vt
