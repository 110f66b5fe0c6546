/*
 * Turns a JSON request into an ordered list of steps, and holds the text builders and parsers that
 * single steps need. A decoded request goes into planInstall, which passes through fixed sections
 * and adds a step for each one the request calls for; small private helpers build the actions. A
 * plan is plain data, so what one section needs from another is carried by order alone: archives
 * come before the apt step that installs from them, and pnpm before the tools added with it. The
 * remaining functions take text and return text or a parsed value, with failure as an error or
 * nullopt.
 */
#include "install/plan.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "core/base/json.h"
#include "core/system/command.h"
#include "core/system/packages.h"

namespace vt {

// Stops at the first member that does not fit, so a caller gets a complete request or an error,
// never a half-filled one. Names are copied as they come, duplicates and malformed ones included;
// aptPackages filters them later.
std::expected<InstallRequest, std::string> parseInstallRequest(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  InstallRequest request;
  // An explicit null counts the same as a missing member: the list stays empty.
  if (const Json *packages = findMember(*doc, "packages"); packages && !packages->is_null()) {
    if (!packages->is_array())
      return std::unexpected("json: cannot decode " + std::string(packages->type_name()) +
                             " into field \"packages\" of type []string");
    for (const Json &name : *packages) {
      if (!name.is_string())
        return std::unexpected("json: cannot decode " + std::string(name.type_name()) +
                               " into an item of field \"packages\" of type string");
      request.Packages.push_back(name.get<std::string>());
    }
  }
  auto dotfiles = memberBool(*doc, "dotfiles");
  if (!dotfiles) return std::unexpected(dotfiles.error());
  auto zsh = memberBool(*doc, "zsh");
  if (!zsh) return std::unexpected(zsh.error());
  // Errors have returned by now; an empty inner value means no setting was given and counts as
  // false.
  request.Dotfiles = dotfiles->value_or(false);
  request.Zsh = zsh->value_or(false);
  return request;
}

namespace {

bool isToolName(std::string_view name) {
  return std::find(std::begin(kToolNames), std::end(kToolNames), name) != std::end(kToolNames);
}

bool requested(const std::vector<std::string> &names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Action say(std::string text) { return {.kind = Action::Kind::Say, .text = std::move(text)}; }
// With an empty failLine a failure does not end the step, so give one wherever the next action
// depends on this one.
Action cmd(std::vector<std::string> args, std::string failLine = "") {
  return {.kind = Action::Kind::RunCmd, .args = std::move(args), .failLine = std::move(failLine)};
}
Action quiet(std::vector<std::string> args, std::string failLine = "") {
  return {.kind = Action::Kind::Quiet, .args = std::move(args), .failLine = std::move(failLine)};
}
Action asUser(std::string commandLine) { return {.kind = Action::Kind::RunAsUser, .text = std::move(commandLine)}; }
Action fetch(std::string url, std::string path, std::string checksum = "", std::string checksumURL = "") {
  return {.kind = Action::Kind::Fetch,
          .text = std::move(url),
          .path = std::move(path),
          .checksum = std::move(checksum),
          .checksumURL = std::move(checksumURL)};
}
// Takes the action by value, so it can wrap the result of another helper and leave everything but
// the condition as it was.
Action when(Action a, Action::When w) {
  a.when = w;
  return a;
}

}  // namespace

// A name has to pass both tests. The Debian name check also drops text such as "-y", which apt
// could otherwise read as an option. kFullUpgrade has the form of a package name and passes
// through here; planInstall relies on finding it in the result.
std::vector<std::string> aptPackages(const std::vector<std::string> &names) {
  std::vector<std::string> apt;
  for (const auto &name : names) {
    if (!isToolName(name) && isDebianPackageName(name)) apt.push_back(name);
  }
  return apt;
}

// Sections come in a fixed order whatever the order of the request, which shows only in the apt
// list. One name can call for several: "postgresql-16-postgis-3" adds the PostgreSQL archive, goes
// to apt and gets the PostGIS step.
std::vector<Step> planInstall(const InstallRequest &request, const PlanContext &context,
                              const InstallSettings &settings) {
  const auto &names = request.Packages;
  const std::string &work = context.workDir;
  auto has = [&](std::string_view name) { return requested(names, name); };
  auto any = [&](auto predicate) { return std::any_of(names.begin(), names.end(), predicate); };
  using U = Step::Unless;
  std::vector<Step> plan;

  plan.push_back({.actions = {say("=== STARTING INSTALLATION ==="), say(">>> Verifying Repositories...")}});

  if (any([](const std::string &n) { return n.starts_with("php"); })) {
    plan.push_back({U::AnyPathMatches,
                    settings.phpArchiveList,
                    {say("Adding Ferrin PHP PPA..."), cmd({"add-apt-repository", "-y", settings.phpArchive})}});
  }

  // The hyphen is part of the prefix, so "postgresql-16" matches but a longer word that merely
  // starts with "postgresql" does not.
  if (any([](const std::string &n) { return n == "postgresql" || n.starts_with("postgresql-"); })) {
    std::string key = work + "/postgresql-key.asc";
    std::string failed = "PostgreSQL repository not added";
    // The list names the keyring, so it is written only once the key is in place.
    std::string listLine = fmt::format(
        "set -o pipefail; codename=$(lsb_release -cs) && [ -n \"$codename\" ] && "
        "echo \"deb [signed-by={}] {} ${{codename}}-pgdg main\" | tee {}",
        settings.pgdgKeyring, settings.pgdgRepoURL, settings.pgdgList);
    // The guard is the file the last action writes, so a run that stopped at the key finds no list
    // and tries again next time. The shell line refuses an empty codename, which would give a
    // suite called just "-pgdg", and pipefail makes a failure on either side of the pipe count.
    plan.push_back({U::PathExists,
                    settings.pgdgList,
                    {say("Adding PostgreSQL Repo..."), fetch(settings.pgdgKeyURL, key),
                     quiet({"gpg", "--batch", "--yes", "--dearmor", "-o", settings.pgdgKeyring, "--", key}, failed),
                     quiet({"bash", "-c", listLine}, failed)}});
  }

  // With nothing left for apt the whole section is skipped, the package index update included.
  if (auto apt = aptPackages(names); !apt.empty()) {
    // The special name takes over the section: other packages asked for alongside it are not
    // installed in this run.
    if (requested(apt, kFullUpgrade)) {
      plan.push_back({.actions = {say(">>> INITIATING FULL SYSTEM UPDATE & UPGRADE..."), cmd({"apt", "update"}),
                                  cmd({"apt", "upgrade", "-y"}), say(">>> SYSTEM UPGRADE FINISHED.")}});
    } else {
      std::string list;
      // The joined text is for the log line only. The program gets each name as an argument of its
      // own, after the "--" that ends apt's options.
      for (const auto &n : apt) list += (list.empty() ? "" : " ") + n;
      std::vector<std::string> install{"apt", "install", "-y", "--"};
      install.insert(install.end(), apt.begin(), apt.end());
      plan.push_back({.actions = {say(">>> Updating Apt Repositories..."), cmd({"apt", "update"}),
                                  say(">>> Installing Selected Packages: [" + list + "]"),
                                  cmd(install, "ERROR Installing packages")}});
    }
  }

  // The root statement goes through a client, so the server has to be started first. The start has
  // no failLine: if it fails, the next action is still tried.
  if (has("mysql-server")) {
    plan.push_back(
        {.actions = {
             say(">>> Configuring MySQL..."), cmd({"service", "mysql", "start"}), {.kind = Action::Kind::MysqlRoot}}});
  }
  // New PostgreSQL databases are copied from template1 by default, so those made later have the
  // extension too. IF NOT EXISTS lets the step run again on a machine that already has it.
  if (has("postgresql-16-postgis-3")) {
    plan.push_back(
        {.actions = {say(">>> Checking PostGIS..."), quiet({"sudo", "-u", "postgres", "psql", "-d", "template1", "-c",
                                                            "CREATE EXTENSION IF NOT EXISTS postgis;"})}});
  }
  // InstallGo uses the fields in its own way: `text` is the release index and `path` the base URL
  // for downloads, not a local file. The link is made without -f, so it fails when one is already
  // there, and Quiet ignores that.
  if (has("go")) {
    plan.push_back({U::OnPath,
                    "go",
                    {say(">>> Installing Go (Latest)..."),
                     {.kind = Action::Kind::InstallGo, .text = settings.goIndexURL, .path = settings.goDownloadURL},
                     quiet({"ln", "-s", "/usr/local/go/bin/go", "/usr/local/bin/go"})}});
  }
  // The file is checked and made executable in the work folder and moved last. The guarded path
  // therefore appears only after the earlier commands succeeded, and a failed run does not keep
  // the next one from trying.
  if (has("wp-cli")) {
    std::string phar = work + "/wp-cli.phar";
    std::string failed = "WP-CLI not installed";
    plan.push_back(
        {U::PathExists,
         "/usr/local/bin/wp",
         {say(">>> Installing WP-CLI..."), fetch(settings.wpCliURL, phar, "sha512", settings.wpCliURL + ".sha512"),
          cmd({"chmod", "+x", phar}, failed), cmd({"mv", "--", phar, "/usr/local/bin/wp"}, failed)}});
  }
  // The installer writes composer into the work folder too; only a successful php run leads to the
  // move into /usr/local/bin.
  if (has("composer")) {
    std::string installer = work + "/composer-setup.php";
    std::string failed = "Composer not installed";
    plan.push_back({U::OnPath,
                    "composer",
                    {say(">>> Installing Composer..."),
                     fetch(settings.composerInstallerURL, installer, "sha384", settings.composerSignatureURL),
                     cmd({"php", installer, "--install-dir=" + work, "--filename=composer"}, failed),
                     cmd({"mv", "--", work + "/composer", "/usr/local/bin/composer"}, failed),
                     cmd({"chmod", "+x", "/usr/local/bin/composer"})}});
  }
  // The script runs once for each SHELL value, as a single run sees only one of them. These lines
  // go through a shell, so the path is quoted, unlike the argument lists given to cmd.
  if (has("pnpm")) {
    std::string script = work + "/pnpm-install.sh";
    plan.push_back(
        {.actions = {say(">>> Checking PNPM..."), fetch(settings.pnpmScriptURL, script),
                     asUser("SHELL=bash sh " + shellQuote(script)), asUser("SHELL=zsh sh " + shellQuote(script))}});
  }
  // This and the next two sections call pnpm but do not plan its installation; when pnpm is
  // requested as well, its step has already come.
  if (has("pm2")) plan.push_back({.actions = {say(">>> Installing PM2..."), asUser("pnpm add -g pm2")}});
  if (has("gemini"))
    plan.push_back({.actions = {say(">>> Installing Gemini CLI..."), asUser("pnpm add -g @google/gemini-cli")}});
  if (has("claude"))
    plan.push_back(
        {.actions = {say(">>> Installing Claude Code..."), asUser("pnpm add -g @anthropic-ai/claude-code")}});
  if (has("deno")) {
    std::string script = work + "/deno-install.sh";
    plan.push_back({.actions = {say(">>> Checking Deno..."), fetch(settings.denoScriptURL, script),
                                asUser("sh " + shellQuote(script))}});
  }

  // `d` is quoted once here and then placed bare into the command lines; quoting it again would
  // make the quotes part of the path.
  if (request.Dotfiles) {
    std::string d = shellQuote(context.realHome + "/dotfiles");
    Action test = asUser("test -d " + d);
    // The flag makes this result steer the `when` actions below: a missing folder leads to the
    // clone, an existing one to the pull. Stow follows in both cases.
    test.test = true;
    plan.push_back({.actions = {
                        say(fmt::format(">>> Syncing Dotfiles (User: {})...", context.realUser)),
                        test,
                        when(say(fmt::format("Cloning {}...", context.repoURL)), Action::When::TestFailed),
                        when(asUser("git clone -- " + shellQuote(context.repoURL) + " " + d), Action::When::TestFailed),
                        when(say("Pulling latest changes..."), Action::When::TestPassed),
                        when(asUser("cd " + d + " && git pull"), Action::When::TestPassed),
                        say("Running Stow..."),
                        asUser("cd " + d + " && stow -R . --target=" + shellQuote(context.realHome)),
                    }});
  }

  if (request.Zsh) {
    // Kept unquoted because the guards compare plain paths; the command lines quote them where
    // they are used.
    std::string z = context.realHome + "/.oh-my-zsh";
    std::string p = z + "/custom/plugins/zsh-autosuggestions";
    std::string omz = work + "/ohmyzsh-install.sh", starship = work + "/starship-install.sh";
    // A step of its own, so the heading is sent even when the guards of the next two steps hold.
    plan.push_back({.actions = {say(">>> Configuring ZSH...")}});
    plan.push_back({U::PathExists,
                    z,
                    {say("Installing Oh-My-Zsh..."), fetch(settings.ohMyZshScriptURL, omz),
                     asUser("sh " + shellQuote(omz) + " --unattended")}});
    // Must stay after the Oh-My-Zsh step. This path lies inside `z`, so cloning first would create
    // `z`, and the guard above would then skip the installation.
    plan.push_back({U::PathExists,
                    p,
                    {say("Cloning zsh-autosuggestions..."),
                     asUser("git clone -- " + shellQuote(settings.autosuggestionsRepoURL) + " " + shellQuote(p))}});
    // Has no guard, so it runs with every zsh request, and as root, unlike the two steps above.
    plan.push_back({.actions = {say("Installing Starship..."), fetch(settings.starshipScriptURL, starship),
                                cmd({"sh", starship, "-y"})}});
  }

  // Steps of their own: whatever goes wrong in one, the next still comes.
  plan.push_back({.actions = {{.kind = Action::Kind::SyncShell}}});
  // Comes after the steps that install, so flags read again from here on reflect what they
  // changed.
  plan.push_back({.actions = {{.kind = Action::Kind::ClearCache}}});
  plan.push_back({.actions = {say("=== INSTALLATION COMPLETE ===")}});
  return plan;
}

// Order matters: PNPM_HOME and DENO_INSTALL are set before the lines that use them. Most folders
// go in front of PATH, a later line ahead of an earlier one, while Go goes at the end and hides no
// program found sooner. Lines are recognised by their exact text, so an edited line is appended
// beside the old one on machines that already have it.
const std::vector<std::string> kShellLines = {
    "# --- Vantorel AUTO-GENERATED PATHS ---",
    "export PNPM_HOME=\"$HOME/.local/share/pnpm\"",
    "case \":$PATH:\" in *\":$PNPM_HOME:\"*) ;; *) export PATH=\"$PNPM_HOME:$PATH\" ;; esac",
    "export DENO_INSTALL=\"$HOME/.deno\"",
    "export PATH=\"$DENO_INSTALL/bin:$PATH\"",
    "export PATH=\"$HOME/.local/bin:$PATH\"",
    "export PATH=\"$PATH:/usr/local/go/bin\"",
};

std::string shellLinesToAppend(std::string_view content) {
  std::string appended;
  for (const auto &line : kShellLines) {
    // A line counts as present anywhere, also inside what this loop appended.
    if (content.find(line) != std::string_view::npos || appended.find(line) != std::string::npos) continue;
    // Only the first missing line can need this; later ones follow a line feed written here. Empty
    // content gets none, so a new file does not start with a blank line.
    if (appended.empty() && !content.empty() && content.back() != '\n') appended += '\n';
    appended += line + "\n";
  }
  return appended;
}

namespace {

// Works through the value once, so backslashes it adds are not escaped again. With both quotes in
// `quote`, p'w becomes p\'w, and a backslash followed by a quote becomes two backslashes and an
// escaped quote. Line feeds turn into two visible characters, which keeps the value on one line.
std::string escaped(std::string_view value, std::string_view quote) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (quote.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
  }
  return out;
}

}  // namespace

// The escaped password sits inside PASSWORD(...) for MariaDB and directly after BY for MySQL. Only
// root at localhost is changed.
std::string mysqlRootStatement(std::string_view password, bool mariadb) {
  std::string quoted = "'" + escaped(password, "'\"") + "'";
  std::string auth = mariadb ? "IDENTIFIED VIA mysql_native_password USING PASSWORD(" + quoted + ")"
                             : "IDENTIFIED WITH mysql_native_password BY " + quoted;
  return "ALTER USER 'root'@'localhost' " + auth + ";\nFLUSH PRIVILEGES;\n";
}

// Escaping the line feed matters here, as a raw one would end the option and start another line of
// the file.
std::string mysqlOptionFile(std::string_view password) {
  return "[client]\nuser=root\npassword=\"" + escaped(password, "\"'") + "\"\n";
}

std::optional<std::string> parseMysqlRootPassword(std::string_view configText) {
  Json doc = parseJson(configText, NumberOverflow::Discard);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto value = memberString(doc, "mysql_root_password");
  // The tests go from outside in, each one allowing the next dereference: a wrong type, an absent
  // member, then an empty string.
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  return **value;
}

// Returns the first match in the order of the index, so "newest" rests on the index listing newer
// releases first. Releases without a list of files are passed over.
std::expected<GoArchive, std::string> parseGoRelease(std::string_view indexJson, std::string_view arch) {
  Json doc = parseJson(indexJson);
  // Text that is not JSON, such as an HTML error page, ends up here as well.
  if (!doc.is_array()) return std::unexpected("the Go release index is not a list of releases");
  for (const Json &release : doc) {
    if (!release.is_object() || release.value("stable", false) != true) continue;
    const Json *files = findMember(release, "files");
    if (!files || !files->is_array()) continue;
    for (const Json &f : *files) {
      if (!f.is_object()) continue;
      if (f.value("os", "") != "linux" || f.value("arch", "") != arch || f.value("kind", "") != "archive") continue;
      GoArchive archive{f.value("version", ""), f.value("filename", ""), f.value("sha256", "")};
      // For go1.22.2 on amd64 the only name accepted is go1.22.2.linux-amd64.tar.gz. The allowed
      // characters leave out the slash, and also letters such as those in "rc1".
      auto sum = parseChecksum(archive.sha256, 64);
      // The file name becomes part of a URL and a path: only the plain form is taken.
      bool plainName = archive.filename == archive.version + ".linux-" + std::string(arch) + ".tar.gz" &&
                       archive.version.starts_with("go") &&
                       archive.version.find_first_not_of("go0123456789.") == std::string::npos;
      // A matching entry that is malformed ends the search; falling back to an older release would
      // hide the problem.
      if (!sum || !plainName)
        return std::unexpected("the Go release index lists no usable linux-" + std::string(arch) + " archive");
      archive.sha256 = *sum;
      return archive;
    }
  }
  return std::unexpected("the Go release index lists no stable linux-" + std::string(arch) + " archive");
}

// Reads the first word and ignores the rest, so "ABCDEF01  file" with 8 digits gives "abcdef01".
// The fixed lower case lets two sums be compared as plain text.
std::optional<std::string> parseChecksum(std::string_view text, std::size_t hexDigits) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  // When nothing follows the word this is npos, and substr then takes all that is left.
  std::size_t end = text.find_first_of(" \t\r\n");
  std::string_view word = text.substr(0, end);
  if (word.size() != hexDigits) return std::nullopt;
  std::string sum;
  for (char c : word) {
    // The cast is required: passing a negative char to isxdigit or tolower is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    sum += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return sum;
}

}  // namespace vt
