// The MySQL client tools (mysql, mysqldump), started with the password in a
// private option file: never on a command line, in the environment or a log.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/system/process.h"

namespace vt {

// A client option file holding one password: made 0600 from its first byte
// (O_EXCL, a fresh name), removed when this ends.
class MySQLOptionFile {
 public:
  static std::expected<MySQLOptionFile, std::string> create(const std::string &password);
  MySQLOptionFile(MySQLOptionFile &&other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  MySQLOptionFile &operator=(MySQLOptionFile &&) = delete;
  ~MySQLOptionFile();
  // The tool's argument list: the option file first (the client reads that
  // option only there), then the account, then `args`.
  std::vector<std::string> toolArgs(const std::string &tool, const std::string &user,
                                    const std::vector<std::string> &args) const;

 private:
  explicit MySQLOptionFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Runs `tool` as `user` with `password`; `options` says how output and input
// are taken (its args are replaced). An argument holding a NUL byte, or a
// password that no option file can hold, is refused before anything starts.
std::expected<ProcessResult, std::string> runMySQLTool(const std::string &tool, const std::string &user,
                                                       const std::string &password,
                                                       const std::vector<std::string> &args, SpawnOptions options = {});

}  // namespace vt
