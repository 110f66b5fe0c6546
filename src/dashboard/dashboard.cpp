/*
 * Serves the index page and the /api/config reply. handleConfig asks the process-wide cache for
 * the text; on a miss or with refresh=true the cache calls back into getConfigWithInstalled, which
 * copies the configuration and tests its packages in parallel threads, and configReplyText turns
 * the result into JSON. machineProbes supplies the real dpkg, sudo, PATH and file-system answers
 * for that detection. clearConfigCache has to follow a change in what is installed, or lookups go
 * on giving the old flags.
 */
#include "dashboard/dashboard.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/duration.h"
#include "core/base/out.h"
#include "core/http/session.h"
#include "core/panel/pages.h"
#include "core/system/command.h"
#include "core/system/process.h"
#include "dashboard/config_cache.h"
#include "dashboard/detect.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// dpkg answers at once unless its database is locked up; a user's shell is
// given longer, but never so long that a stuck one holds the update lock.
constexpr auto kDpkgLimit = 2s;
constexpr auto kUserShellLimit = 5s;

ConfigCache configCache;

// stat() follows symbolic links, so a dangling link counts as absent, as does a path that cannot
// be reached.
bool pathExists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

DetectionProbes machineProbes(const std::string &user) {
  DetectionProbes p;
  p.dpkgInstalled = [](const std::string &package) {
    SpawnOptions dpkg;
    dpkg.args = {"dpkg", "-s", "--", package};
    dpkg.timeLimit = kDpkgLimit;
    auto result = runProcess(dpkg);
    // A failed start or a timeout counts as "not installed" here, and detection goes on to its
    // next test.
    return result && !result->timedOut && result->exitCode == 0 && dpkgStatusInstalled(result->out);
  };
  p.exists = pathExists;
  p.onServerPath = [](const std::string &command) { return findExecutable(command).has_value(); };
  // Captures the user by value, since the probes outlive this function's parameter.
  p.onUserPath = [user](const std::string &command) {
    // Without a name there is no account to ask, and a NUL byte would cut a process argument
    // short.
    if (user.empty() || user.find('\0') != std::string::npos) return false;
    SpawnOptions probe;
    probe.args = userCommandProbe(user, command);
    probe.timeLimit = kUserShellLimit;
    probe.discardOutput = true;
    auto result = runProcess(probe);
    return result && !result->timedOut && result->exitCode == 0;
  };
  p.entries = [](const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing: the loop ends
    // and the names read so far, perhaps none, are returned.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  };
  return p;
}

Json packageJson(const PackageDef &p) {
  return Json{{"name", p.Name}, {"description", p.Description}, {"default", p.Default}, {"group", p.Group},
              {"tags", p.Tags}, {"installed", p.Installed}};
}

}  // namespace

Config getConfigWithInstalled(const Config &config, const std::string &sessionUser) {
  Config copy = config;
  // A session without a name (the panel password takes any) asks as the start-up account.
  const std::string user = sessionUser.empty() ? config.RealUser : sessionUser;
  const std::string home = getHomeForSession(sessionUser);
  const DetectionProbes probes = machineProbes(user);
  {
    // The jthreads join when this block closes, before `copy` is returned and while `home` and
    // `probes` still exist. Each thread writes Installed of its own entry, so no lock is needed,
    // but the vector must not grow or shrink meanwhile, and the probes are called from several
    // threads at once.
    std::vector<std::jthread> tasks;
    tasks.reserve(copy.Packages.size());
    for (auto &entry : copy.Packages)
      tasks.emplace_back([&entry, &home, &probes] { entry.Installed = detectInstalled(entry.Name, home, probes); });
  }
  return copy;
}

std::string configReplyText(const Config &c) {
  Json packages = Json::array();
  for (const auto &p : c.Packages) packages.push_back(packageJson(p));
  return toJsonText(Json{{"repo_url", c.RepoURL},
                         {"port", c.Port},
                         {"run_as_user", c.RunAsUser},
                         {"packages", std::move(packages)},
                         {"real_user", c.RealUser},
                         {"real_home", c.RealHome}});
}

void clearConfigCache() { configCache.clear(); }

void handleIndex(const Request &req, Response &res, const Body &) {
  servePage(req, res, {"index", "[Home]", PageErrorStyle::Inline, "Index Render"});
}

void handleConfig(const Request &req, Response &res, const Body &) {
  const auto start = Clock::now();
  const std::string sessionUser = requestUser(req);
  const bool refresh = req.queryParam("refresh") == "true";

  auto answer = configCache.get(refresh, [&] {
    const auto detectStart = Clock::now();
    Config fresh = getConfigWithInstalled(appConfig, sessionUser);
    sayf("[Home] Config Update Logic: {}\n", formatDuration(Clock::now() - detectStart));
    return configReplyText(fresh);
  });

  res.status = 200;
  // The answer shares ownership of the text, so a clear() at this point cannot free it.
  res.setContent(*answer.reply, "application/json");
  if (answer.source == ConfigCache::Source::CachedAfterWait)
    sayf("[Home] Config Cache Hit (Wait): {}\n", formatDuration(Clock::now() - start));
  else if (answer.source == ConfigCache::Source::Computed)
    sayf("[Home] Config Total Time: {}\n", formatDuration(Clock::now() - start));
}

}  // namespace vt
