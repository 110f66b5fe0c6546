/*
 * Provisions the machine as a background job. The handler parses the request and starts a job,
 * which makes a private work folder, has planInstall() turn the request into steps, and carries
 * them out in order through one Run object. A failed step is logged and remembered but does not
 * keep later steps from running; it decides how the job ends. Downloads and the MySQL option file
 * live in the work folder, which is removed before the last step.
 */
#include "install/install.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/http/handler.h"
#include "core/http/session.h"
#include "core/panel/job_reply.h"
#include "core/system/command.h"
#include "core/system/jobs.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "core/system/tool.h"
#include "install/plan.h"
#include "install/shell_config.h"

namespace vt {

// May be left empty; the ClearCache action calls it only when it is set.
std::function<void()> installedCacheClearer;

namespace {

// While this is empty, mysqlPassword() uses the password kept in a file, making one if needed.
std::optional<std::string> configuredMysqlPassword;
// Runs take turns: two runs never drive apt or rewrite a shell file at once.

std::string firstLine(std::string_view text) {
  // Leading blank lines and spaces are skipped, then the text is cut at the next line end: "\n
  // ab\r\ncd" gives "ab". Blank text gives an empty string.
  auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// A program as root, no terminal, output not logged; the failure in its own
// words, or nullopt. `out` gets its standard output.
std::optional<std::string> runQuiet(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                                    std::string *out = nullptr) {
  ToolRun run = runTool(std::move(args), std::move(input));
  // Filled before the failure is looked at, so the caller also gets the output of a failed
  // program.
  if (out) *out = run.out;
  if (!run.failure) return std::nullopt;
  // The mysql client echoes a failed statement (which may hold a password)
  // before its ERROR line: only that line says why.
  std::string_view err = run.err;
  // The word counts only at the start of a line. In the second case the position is that of the
  // line break, which firstLine() then skips.
  auto error = err.starts_with("ERROR ") ? 0 : err.find("\nERROR ");
  if (error != std::string_view::npos) return firstLine(err.substr(error));
  return run.failure;
}

std::string sumDigitsFor(const std::string &algorithm, std::size_t &digits) {
  // Length of the sum in hexadecimal, four bits to a digit: 256 / 4 = 64 and 384 / 4 = 96. Any
  // other algorithm gets the 128 digits of sha512.
  digits = algorithm == "sha256" ? 64 : algorithm == "sha384" ? 96 : 128;
  return algorithm + "sum";
}

}  // namespace

// Returns the password stored at `path`, or makes one and stores it there. The flag in the result
// tells the two cases apart: false for a password that was read, true for a new one. If the new
// one cannot be stored, an error is returned and the password is dropped, so a password that
// nobody could look up later is not put to use.
std::expected<KeptPassword, std::string> keptMysqlPassword(const std::string &path) {
  struct stat st {};
  // Only a file that root alone can read is trusted.
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0) {
    // A file with nothing but blanks counts as having no password, and a new one is generated.
    if (auto kept = readWholeFile(path); kept && !firstLine(*kept).empty())
      return KeptPassword{firstLine(*kept), false};
  }
  std::string password = generateRandomString(32);
  std::string line = password + "\n";
  // Lies beside the target, since rename cannot cross file systems. The target is replaced in one
  // step, so a reader sees the old content or the full new line.
  std::string temp = path + ".tmp-" + generateRandomString(8);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // The data is forced to disk before the rename; otherwise a crash could leave the final name on
  // an empty file.
  ok = ok && fsync(fd) == 0;
  // Saved now because close() may overwrite errno before the message is built.
  int error = errno;
  if (fd >= 0) close(fd);
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  // Clears this copy of the password from memory on success and on failure.
  explicit_bzero(line.data(), line.size());
  if (!ok) {
    unlink(temp.c_str());
    return std::unexpected(fmt::format("{} could not be written ({})", path, std::strerror(error)));
  }
  return KeptPassword{std::move(password), true};
}

namespace {

// Carries out the steps of one plan. The failure flag is set by any failing step and not reset, so
// after the last step it speaks for the whole run.
class Run {
 public:
  Run(std::string sessionUser, std::string workDir) : sessionUser_(std::move(sessionUser)), work_(std::move(workDir)) {}

  // Skips the step if its guard holds, otherwise runs its actions in order. A program's failure
  // ends the step only if the action has a failLine; without one the next action follows.
  // Downloads and the Go install log their own reason and end the step directly.
  void step(const Step &s) {
    if (guardHolds(s)) return;
    // Starts as false for each step, so an action marked TestFailed also runs when no test came
    // before it.
    bool testPassed = false;
    for (const Action &a : s.actions) {
      if (a.when == Action::When::TestPassed && !testPassed) continue;
      if (a.when == Action::When::TestFailed && testPassed) continue;
      std::optional<std::string> failure;
      switch (a.kind) {
        case Action::Kind::Say: sendLog(a.text); break;
        case Action::Kind::RunCmd: {
          // The first argument is the program and the rest are its arguments, so the list must not
          // be empty.
          std::vector<std::string> rest(a.args.begin() + 1, a.args.end());
          if (auto r = runCmd(a.args[0], rest); !r) failure = r.error();
          break;
        }
        case Action::Kind::RunAsUser: {
          auto r = runAsUser(a.text, sessionUser_);
          // Only an action marked as a test changes the result that later TestPassed and
          // TestFailed actions look at.
          if (a.test) testPassed = r.has_value();
          if (!r) failure = r.error();
          break;
        }
        case Action::Kind::Quiet: failure = runQuiet(a.args); break;
        case Action::Kind::Fetch:
          if (!fetch(a.text, a.path, a.checksum, a.checksumURL, "")) return fail();
          break;
        case Action::Kind::InstallGo:
          if (!installGo(a.text, a.path)) return fail();
          break;
        // Has no result to act on: when the password cannot be set, it is logged and the step goes
        // on.
        case Action::Kind::MysqlRoot: configureMysqlRoot(); break;
        case Action::Kind::SyncShell: syncShellConfigs(); break;
        case Action::Kind::ClearCache:
          if (installedCacheClearer) installedCacheClearer();
          break;
      }
      if (failure && !a.failLine.empty()) {
        sendLog(a.failLine + ": " + *failure);
        return fail();
      }
    }
  }

  // Whether a step stopped at a failure.
  bool failed() const { return failed_; }
  // Public because runInstallProcess() also calls it, when a step throws.
  void fail() { failed_ = true; }

 private:
  bool failed_ = false;
  // Tells whether what the step would provide is already there. PathExists uses stat, so a link
  // whose target is gone counts as absent.
  static bool guardHolds(const Step &s) {
    struct stat st {};
    switch (s.unless) {
      case Step::Unless::Nothing: return false;
      case Step::Unless::PathExists: return stat(s.guard.c_str(), &st) == 0;
      case Step::Unless::OnPath: return findExecutable(s.guard).has_value();
      case Step::Unless::AnyPathMatches: {
        glob_t g{};
        // glob returns non-zero when nothing matches, so the count is read only after a success.
        // globfree is called either way, on a structure that starts zeroed.
        bool found = glob(s.guard.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
        globfree(&g);
        return found;
      }
    }
    return false;
  }

  // Saves `url` as `path` (HTTPS only, certificate checked), then checks it
  // against the sum the publisher gives (at `sumURL`, or `expected`). One
  // line and false when anything fails; the caller then runs nothing.
  bool fetch(const std::string &url, const std::string &path, const std::string &algorithm, const std::string &sumURL,
             const std::string &expected) {
    if (work_.empty()) {
      sendLog(fmt::format("Download failed: {} (no private folder for downloads)", url));
      return false;
    }
    // Builds the curl arguments. With an empty `to` there is no -o, and the content arrives on
    // standard output, which is how the published sum is read. -f turns an HTTP error status into
    // a failure, and --proto-redir holds redirects to HTTPS too.
    auto curl = [](const std::string &from, const std::string &to) {
      std::vector<std::string> args{
          "curl", "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--connect-timeout", "30", "--retry", "2"};
      if (!to.empty()) args.insert(args.end(), {"-o", to});
      args.insert(args.end(), {"--", from});
      return args;
    };
    if (auto failed = runQuiet(curl(url, path), std::nullopt, nullptr)) {
      sendLog(fmt::format("Download failed: {} ({})", url, *failed));
      return false;
    }
    chmod(path.c_str(), 0644);  // user-level installers read it; only root writes here
    // installGo() fetches its release index this way, without a sum, and takes the archive's sum
    // from that index.
    if (algorithm.empty()) return true;

    std::size_t digits = 0;
    std::string program = sumDigitsFor(algorithm, digits);
    std::optional<std::string> want = expected.empty() ? std::nullopt : parseChecksum(expected, digits);
    // A sum address takes precedence: what is read there replaces a sum given in `expected`.
    if (!sumURL.empty()) {
      std::string published;
      if (auto failed = runQuiet(curl(sumURL, ""), std::nullopt, &published)) {
        sendLog(fmt::format("Download failed: {} ({}); nothing from {} was run", sumURL, *failed, url));
        return false;
      }
      want = parseChecksum(published, digits);
    }
    std::string computed;
    auto failed = runQuiet({program, "--", path}, std::nullopt, &computed);
    auto got = failed ? std::nullopt : parseChecksum(computed, digits);
    // A sum that is missing or cannot be parsed on either side counts as a mismatch, so the caller
    // goes on only when both are present and equal.
    if (!want || !got || *want != *got) {
      sendLog(fmt::format("Checksum mismatch for {}: the {} published is {}, the download's is {}; nothing was run",
                          url, algorithm, want.value_or("unreadable"), got.value_or(failed.value_or("unreadable"))));
      return false;
    }
    return true;
  }

  // Finds the archive for this machine in the release index, downloads it and checks its sum, and
  // only then touches /usr/local/go. A failure up to that point leaves an existing installation as
  // it was.
  bool installGo(const std::string &indexURL, const std::string &downloadBase) {
    utsname machine{};
    uname(&machine);
    std::string_view m = machine.machine;
    // Translates the kernel's machine name into the one used for Go releases, for example aarch64
    // to arm64. An unlisted machine gives an empty name and ends the install before any download.
    std::string arch = m == "x86_64" ? "amd64" : m == "aarch64" ? "arm64" : m == "i686" ? "386" : "";
    if (arch.empty()) {
      sendLog(fmt::format("Go not installed: no release for this machine ({})", m));
      return false;
    }
    std::string index = work_ + "/go-releases.json";
    if (!fetch(indexURL, index, "", "", "")) return false;
    auto text = readWholeFile(index);
    // Starts out as an error, so the single test below covers an unreadable index as well as one
    // without a fitting archive.
    std::expected<GoArchive, std::string> archive = std::unexpected(text ? "" : text.error());
    if (text) archive = parseGoRelease(*text, arch);
    if (!archive) {
      sendLog("Go not installed: " + archive.error());
      return false;
    }
    std::string file = work_ + "/" + archive->filename;
    if (!fetch(downloadBase + archive->filename, file, "sha256", "", archive->sha256)) return false;
    // The old tree is removed first because tar would unpack over it, leaving files of the former
    // release among the new ones.
    for (const auto &args : {std::vector<std::string>{"rm", "-rf", "/usr/local/go"},
                             std::vector<std::string>{"tar", "-C", "/usr/local", "-xzf", file}}) {
      if (auto r = runCmd(args[0], {args.begin() + 1, args.end()}); !r) {
        sendLog("Go not installed: " + r.error());
        return false;
      }
    }
    return true;
  }

  // The root password: the configured one, else the one kept beside config.json.
  std::optional<std::string> mysqlPassword() {
    // Returns a copy, so the wipe at the end of configureMysqlRoot() does not clear the configured
    // password for later runs.
    if (configuredMysqlPassword) return configuredMysqlPassword;
    std::error_code ec;
    std::string path = (std::filesystem::current_path(ec) / kMysqlPasswordFile).string();
    auto kept = keptMysqlPassword(path);
    if (!kept) {
      sendLog("MySQL root password not set: " + kept.error());
      return std::nullopt;
    }
    sendLog((kept->made ? "MySQL root password generated and saved in " : "MySQL root password taken from ") + path);
    return std::move(kept->password);
  }

  // Asks the server for its version through a temporary option file, then sends the statement that
  // fits it. Problems are logged and the file is removed in every case once it has been tried.
  void configureMysqlRoot() {
    auto password = mysqlPassword();
    if (!password) return;
    if (work_.empty()) {
      sendLog("MySQL root password not set: no private folder for the client's option file");
      return;
    }
    // The client reads the password from a 0600 option file, the statement from standard input.
    std::string options = work_ + "/mysql-root.cnf";
    // The work folder can be read by other accounts, so the file itself must have mode 0600 from
    // the moment it is created. O_EXCL refuses a name that already exists.
    int fd = open(options.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string text = mysqlOptionFile(*password);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) close(fd);
    explicit_bzero(text.data(), text.size());
    std::optional<std::string> failed;
    if (ok) {
      // MariaDB (Debian's "mysql") takes another form of the statement.
      std::string version;
      // The client accepts --defaults-extra-file only as its first option. Naming a file also
      // keeps the password out of the process list, where arguments are visible.
      failed = runQuiet({"mysql", "--defaults-extra-file=" + options, "-N", "-B", "-e", "SELECT VERSION()"},
                        std::nullopt, &version);
      // MariaDB includes its name in the version string. After a failed query the string tells
      // nothing, but the statement built from it is then not sent.
      std::string statement = mysqlRootStatement(*password, version.find("MariaDB") != std::string::npos);
      if (!failed) failed = runQuiet({"mysql", "--defaults-extra-file=" + options}, statement);
      explicit_bzero(statement.data(), statement.size());
    } else {
      failed = std::string("the option file could not be written");
    }
    unlink(options.c_str());
    // Last use of the password here; the copies in the option text and the statement were wiped
    // above.
    explicit_bzero(password->data(), password->size());
    if (failed) sendLog("MySQL root password not set: " + *failed);
  }

  std::string sessionUser_;
  // Empty when makeWorkDir() failed. fetch() and configureMysqlRoot() test for that, and would
  // otherwise build paths directly under the root folder.
  std::string work_;
};

// The run's private folder: only root writes in it; others may read, so that
// installers run as the account can read what was downloaded for them.
std::string makeWorkDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-install.XXXXXX").string();
  // mkdtemp creates the folder with mode 0700; chmod then lets other accounts read and enter it.
  // On failure an empty path is returned and the run continues without a folder.
  if (!mkdtemp(pattern.data()) || chmod(pattern.c_str(), 0755) != 0) {
    sendLog(fmt::format("No private folder for downloads: {}", std::strerror(errno)));
    return "";
  }
  return pattern;
}

}  // namespace

// Read without a lock during a run, so set it before a run can start.
void setMysqlRootPassword(std::optional<std::string> password) { configuredMysqlPassword = std::move(password); }

// The body of the job. The plan is made in full before the first step runs, with the work folder's
// path already in it, so the folder has to be created first.
JobEnd runInstallProcess(std::vector<std::string> packages, bool dotfiles, bool zsh, std::string sessionUser) {
  std::string work = makeWorkDir();
  InstallRequest request{std::move(packages), dotfiles, zsh};
  PlanContext context{appConfig.RealUser, appConfig.RealHome, appConfig.RepoURL, work};
  Run run(std::move(sessionUser), work);
  auto plan = planInstall(request, context);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // The folder goes before the closing line: a run asked for once that
    // line is out finds almost nothing left of this one.
    if (i + 1 == plan.size() && !work.empty()) {
      std::error_code ec;
      // The form with an error code does not throw; this line stands outside the try block, where
      // an exception would end the run.
      std::filesystem::remove_all(work, ec);
    }
    try {
      run.step(plan[i]);
    } catch (const std::exception &e) {  // the run goes on to its end whatever happens
      sendLog(fmt::format("ERROR: {}", e.what()));
      run.fail();
    }
  }
  // Reports failure if any step failed, even when the steps after it succeeded.
  return run.failed() ? JobEnd::failed() : JobEnd::succeeded();
}

// Starts the run and answers at once; the installation goes on in the job after the reply is sent.
// When no valid request comes back from openJsonPost(), nothing is started.
void handleInstall(const Request &req, Response &res, const Body &body) {
  auto request = openJsonPost(req, res, body, ApiStyle::Text, parseInstallRequest);
  if (!request) return;
  std::string sessionUser = requestUser(req);
  // A provisioning run is an apt job: one at a time with upgrades and refreshes,
  // never cut short.
  std::string title;
  // Joins the package names for display: git and nginx become "git, nginx". This must come before
  // the list is moved into the job below.
  for (const auto &p : request->Packages) title += (title.empty() ? "" : ", ") + p;
  JobStart what{.kind = "install", .title = title, .user = sessionUser, .cancellable = false, .apt = true};
  // The job owns its packages and user name, because the request is gone by the time it works.
  // `what` took its own copy of the user before the move.
  auto job = jobs().start(
      what, [packages = std::move(request->Packages), dotfiles = request->Dotfiles, zsh = request->Zsh,
             user = std::move(sessionUser)](Job &) { return runInstallProcess(packages, dotfiles, zsh, user); });
  // A job that may not start now, for instance beside another apt job, is answered as a conflict
  // and nothing is queued here.
  if (!job) return replyJobConflict(res, job.error());
  res.status = 200;
  res.setContent("Install Started", "text/plain; charset=utf-8");
  markJobReply(res, **job);
}

}  // namespace vt
