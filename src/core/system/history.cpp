/*
 * Keeps earlier contents of a file as separate files, in one folder per path, and reads them back.
 * The folder and the file names are the only index: the path gives the folder, and the digits of a
 * name serve both as the version's id and as the source of its saved time. Saving writes the new
 * entry first and prunes after it, under one mutex. Listing and reading take no lock, so an entry
 * can vanish between being listed and being read.
 */
#include "core/system/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/duration.h"
#include "core/base/fd.h"
#include "core/system/state.h"

namespace vt {
namespace {

// One writer at a time, so that the pruning of one save never races another's.
std::mutex historyMutex;

// Escaping '%' as well as '/' keeps two paths from sharing a folder: /etc/hosts becomes
// %2Fetc%2Fhosts, while a literal "%2F" in a path becomes "%252F". If canonical fails, as for a
// file that does not exist, the path is used as given.
std::string folderOf(const std::string &path) {
  std::error_code error;
  auto target = std::filesystem::canonical(path, error);
  std::string name;
  for (char c : error ? path : target.string()) {
    if (c == '%') name += "%25";
    else if (c == '/') name += "%2F";
    else name += c;
  }
  return stateDir() + "/history/" + name;
}

// Digits alone leave no room for '/' or '.', so an id joined to a folder names an entry directly
// inside it. The same test drops "." and ".." when the folder is read.
bool isVersionId(std::string_view id) {
  return !id.empty() && id.size() <= 24 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Version names, the newest first (equal lengths for centuries, so a longer
// name is a later one).
std::vector<std::string> versionNames(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent *entry = readdir(dir)) {
    if (isVersionId(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // Length goes first because text order alone would put "999" ahead of "1000".
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  });
  return names;
}

// Cuts off the last nine digits, the nanoseconds: "1700000000123456789" gives 1700000000 seconds.
// A name of nine digits or fewer gives second 0.
std::string savedText(std::string_view id) {
  std::time_t seconds = 0;
  if (id.size() > 9) {
    for (char c : id.substr(0, id.size() - 9)) seconds = seconds * 10 + (c - '0');
  }
  return rfc3339(seconds);
}

}  // namespace

std::expected<void, std::string> keepVersion(const std::string &path, std::string_view content) {
  std::lock_guard lock(historyMutex);
  std::string folder = folderOf(path);
  if (auto made = makeDirs(folder, 0700); !made) return made;
  static std::atomic<std::int64_t> last{0};
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Two saves in one clock tick still get two names, in order.
  std::int64_t previous = last.load();
  // This also covers a clock that was set back: if it reads 100 after 105 was used, the name is
  // 106. `last` starts at 0 in each process; O_EXCL below makes the save fail rather than
  // overwrite a name already there.
  if (now <= previous) now = previous + 1;
  last = now;
  std::string file = fmt::format("{}/{}", folder, now);
  Fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return std::unexpected(fmt::format("open {}: {}", file, std::strerror(errno)));
  if (!writeAll(fd.fd, content) || fsync(fd.fd) != 0) {
    // errno is copied first, as unlink may change it. Removing the partial file keeps it from
    // being listed as a version.
    int error = errno;
    unlink(file.c_str());
    return std::unexpected(fmt::format("write {}: {}", file, std::strerror(error)));
  }
  auto names = versionNames(folder);
  // The names run newest first, so the surplus is at the end: with 21 of them only names[20] goes.
  for (std::size_t i = kKeptVersions; i < names.size(); ++i) unlink((folder + "/" + names[i]).c_str());
  return {};
}

std::vector<FileVersion> listVersions(const std::string &path) {
  std::string folder = folderOf(path);
  std::vector<FileVersion> versions;
  for (auto &name : versionNames(folder)) {
    struct stat st {};
    // An entry pruned since the folder was read is left out of the list.
    if (stat((folder + "/" + name).c_str(), &st) != 0) continue;
    FileVersion version;
    version.saved = savedText(name);
    version.size = static_cast<std::uint64_t>(st.st_size);
    // Moved last, because the steps above still read `name`.
    version.id = std::move(name);
    versions.push_back(std::move(version));
  }
  return versions;
}

std::expected<std::string, std::string> readVersion(const std::string &path, std::string_view id) {
  if (!isVersionId(id)) return std::unexpected("No such version");
  auto content = readWholeFile(folderOf(path) + "/" + std::string(id));
  if (!content) return std::unexpected("No such version");
  return content;
}

Json versionsJson(const std::string &path) {
  Json list = Json::array();
  for (const auto &v : listVersions(path)) list.push_back(Json{{"id", v.id}, {"saved", v.saved}, {"size", v.size}});
  return list;
}

}  // namespace vt
