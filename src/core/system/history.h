// Previous versions of the files the panel rewrites (php.ini, the MySQL
// configuration, nginx sites, /etc/hosts, root's crontab, file-manager saves),
// kept under the state folder so that a bad save can be undone.
//
// Each file has its own folder, history/<the path with '%' and '/' escaped>,
// 0700, holding one file per version (0600 from its first byte) named by the
// time it was replaced in nanoseconds. The newest `kKeptVersions` are kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace vt {

inline constexpr std::size_t kKeptVersions = 20;

struct FileVersion {
  std::string id;     // digits only: the version's name in the file's folder
  std::string saved;  // when it was replaced, RFC 3339 UTC ("2026-01-02T03:04:05Z")
  std::uint64_t size = 0;
};

// A path that is a symbolic link names its target's history: the target is
// what a replacement rewrites.
//
// Records `content` as the newest previous version of `path` (an absolute
// path) and drops the oldest beyond kKeptVersions.
std::expected<void, std::string> keepVersion(const std::string &path, std::string_view content);

// The kept versions of `path`, the newest first; none when nothing was kept.
std::vector<FileVersion> listVersions(const std::string &path);

// One kept version's content; an id that is not one of them is an error.
std::expected<std::string, std::string> readVersion(const std::string &path, std::string_view id);

// listVersions as the editors' JSON list: [{"id", "saved", "size"}, ...].
Json versionsJson(const std::string &path);

}  // namespace vt
