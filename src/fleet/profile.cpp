// /api/fleet/profile.yml: what this panel manages here, read afresh, as a
// playbook that makes another host match.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/text.h"
#include "core/http/handler.h"
#include "core/system/files.h"
#include "core/system/history.h"
#include "core/system/logstream.h"
#include "core/system/packages.h"
#include "core/system/tool.h"
#include "fleet/fleet.h"
#include "fleet/store.h"

namespace vt {
namespace {

using fleet::deps;

// A folder that cannot be opened gives an empty list, the same as an empty folder. Names are
// sorted because readdir returns them in no fixed order, and the exported playbook should not
// change between two calls on an unchanged host.
std::vector<std::string> folderEntries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Drops the file type bits and keeps the permissions with setuid, setgid and sticky: st_mode
// 0100644 & 07777 is 0644, written as "0644". The leading zero is literal text in the format.
std::string modeText(mode_t mode) { return fmt::format("0{:o}", mode & 07777); }

// One mebibyte, 1048576 bytes. A file of exactly this size still passes, since profileFile()
// refuses only larger ones.
constexpr off_t kMaxProfileFile = 1 << 20;

// A regular file of reasonable size, with its mode.
std::optional<ProfileFile> profileFile(const std::string &path, std::optional<std::string> mode = std::nullopt) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is exported under the link's own path
  // with the target's content and mode.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxProfileFile) return std::nullopt;
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  return ProfileFile{path, std::move(*text), mode.value_or(modeText(st.st_mode))};
}

// What this panel manages here, read afresh.
ProfileInput collectProfile(bool withKeys) {
  // Each source below is optional: a tool that fails or a file that cannot be read leaves its part
  // out, and the rest of the profile is still returned.
  ProfileInput in;
  // Catalogue entries that dpkg has installed.
  std::vector<std::string> names;
  for (const auto &p : appConfig.Packages)
    if (isDebianPackageName(p.Name)) names.push_back(p.Name);
  if (!names.empty()) {
    std::vector<std::string> args{"dpkg-query", "-W", "-f=${Package}\t${Status}\n", "--"};
    args.insert(args.end(), names.begin(), names.end());
    auto run = runTool(args);
    // dpkg-query exits with an error as soon as one name is unknown to it, yet still prints the
    // packages it knows. The output is therefore read without a look at run.failure.
    forEachLine(run.out, [&](std::string_view line) {
      auto tab = line.find('\t');
      // "nginx<tab>install ok installed" adds nginx. A package removed with its settings left
      // behind reads "deinstall ok config-files" and is passed over.
      if (tab != std::string_view::npos && line.substr(tab + 1) == "install ok installed")
        in.Packages.emplace_back(line.substr(0, tab));
    });
  }
  // nginx sites, the files they name for TLS, and the links that enable them.
  const auto &d = deps();
  std::vector<std::string> siteTexts;
  for (const auto &name : folderEntries(d.sitesAvailable)) {
    // Folder and name are joined as they are, so the configured folder has to end in a slash.
    if (auto f = profileFile(d.sitesAvailable + name)) {
      // The text is copied before the next line moves the file away; the TLS search further down
      // needs it.
      siteTexts.push_back(f->Content);
      in.Files.push_back(std::move(*f));
    }
  }
  for (const auto &name : folderEntries(d.sitesEnabled)) {
    std::string path = d.sitesEnabled + name;
    struct stat st {};
    // lstat looks at the entry itself, so a link can be told from a file placed directly in the
    // folder.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      // readlink adds no terminating zero and returns the length, hence the cut to n characters.
      // The target stays as written, so a relative link stays relative.
      if (n > 0) in.Links.push_back({path, target.substr(0, static_cast<std::size_t>(n))});
    } else if (auto f = profileFile(path)) {
      siteTexts.push_back(f->Content);
      in.Files.push_back(std::move(*f));
    }
  }
  // Several sites often share one certificate. The set lets a path into the profile once,
  // whichever site names it first.
  std::set<std::string> tlsSeen;
  for (const auto &text : siteTexts) {
    auto tls = siteTlsFiles(text);
    for (const auto &c : tls.Certificates)
      if (tlsSeen.insert(c).second)
        if (auto f = profileFile(c, "0644")) in.Files.push_back(std::move(*f));
    // Key files are looked up only when the caller asked for them, and are exported with mode 0600
    // whatever their mode is here.
    if (withKeys)
      for (const auto &k : tls.Keys)
        if (tlsSeen.insert(k).second)
          if (auto f = profileFile(k, "0600")) in.Files.push_back(std::move(*f));
  }
  in.ReloadNginx = !in.Files.empty() || !in.Links.empty();
  // Root's crontab ("no crontab for root" is a failure of crontab -l, and no table).
  if (auto cron = runTool({"crontab", "-l"}, std::nullopt, std::chrono::seconds(10));
      !cron.failure && !cron.out.empty())
    in.Crontab = cron.out;
  // The firewall's rules as ufw writes them.
  if (d.ufwAdded) {
    if (auto ufw = runTool({"ufw", "show", "added"}, std::nullopt, std::chrono::seconds(20)); !ufw.failure)
      in.UfwRules = d.ufwAdded(ufw.out);
  }
  // PHP settings: what the editor changed since the first version it kept.
  for (const auto &ini : d.phpInis) {
    // The last entry of the list serves as the oldest kept version. An ini file with no kept
    // version has nothing to be compared with and is skipped.
    auto versions = listVersions(ini);
    if (versions.empty()) continue;
    auto before = readVersion(ini, versions.back().id);
    auto now = readWholeFile(ini);
    if (!before || !now) continue;
    for (auto &s : changedIniSettings(*before, *now, ini)) in.Php.push_back(std::move(s));
  }
  return in;
}

}  // namespace

// Private keys are included only for exactly keys=1; another value or none leaves them out. The
// profile is collected anew for each accepted request, and the log gets the counts, not the
// contents.
void handleFleetProfile(const Request &req, Response &res, const Body &) {
  if (req.method != "GET" && req.method != "HEAD") return replyResult(res, 405, "error", "Method not allowed");
  bool withKeys = req.queryParam("keys").value_or("") == "1";
  auto input = collectProfile(withKeys);
  sendLog(
      fmt::format(">>> Fleet: profile exported ({} packages, {} files, {} links, {} firewall rules, {} PHP "
                  "settings{}{})",
                  input.Packages.size(), input.Files.size(), input.Links.size(), input.UfwRules.size(),
                  input.Php.size(), input.Crontab ? ", root's crontab" : "", withKeys ? ", private keys" : ""));
  res.status = 200;
  res.setHeader("Content-Type", "application/yaml; charset=utf-8");
  res.setHeader("Content-Disposition", "attachment; filename=\"profile.yml\"");
  // The body can hold private keys, the crontab and site files, so no browser or proxy may keep a
  // copy.
  res.setHeader("Cache-Control", "no-store");
  res.body = profilePlaybook(input);
}

}  // namespace vt
