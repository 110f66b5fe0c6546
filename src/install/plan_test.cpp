/*
 * Compares plans as readable text and feeds the parsers literal input. render flattens steps into
 * lines, planFor does so for a package list with a fixed context, and framed puts the common
 * opening and closing lines around an expected middle. Comparing whole plans this way also catches
 * steps that are extra, missing or out of order. render leaves some fields out, so a test that
 * cares about those reads the steps themselves. No planned action is carried out; paths such as
 * /tmp/w appear only as text.
 */
#include "install/plan.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/base/config.h"

namespace {

using vt::Action;
using vt::Step;

const vt::PlanContext kContext{"ann", "/home/ann", "git@example.org:ann/dotfiles.git", "/tmp/w"};

// A plan written out one line per action: "say TEXT", "cmd ARGS", "user LINE",
// "quiet ARGS", "fetch URL > PATH [sum]", or the task's name; a guarded
// step starts with "unless ...".
std::vector<std::string> render(const std::vector<Step> &plan) {
  // failLine, checksumURL and the test flag are not written out, so two plans that differ only
  // there look the same.
  std::vector<std::string> out;
  auto join = [](const std::vector<std::string> &args) {
    std::string s;
    // Joining with spaces hides where one argument ends and the next begins; "a b" as one argument
    // reads like two.
    for (const auto &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  for (const Step &s : plan) {
    // A guard takes up a line of its own, which counts when a test picks a line by index. There is
    // no default, so a new guard kind adds nothing here until it has a case.
    switch (s.unless) {
      case Step::Unless::Nothing: break;
      case Step::Unless::PathExists: out.push_back("unless exists " + s.guard); break;
      case Step::Unless::AnyPathMatches: out.push_back("unless matches " + s.guard); break;
      case Step::Unless::OnPath: out.push_back("unless on path " + s.guard); break;
    }
    for (const Action &a : s.actions) {
      // Only the first four kinds below use the prefix; a condition on a fetch or on a named task
      // would not show in the text.
      std::string prefix = a.when == Action::When::TestPassed   ? "[passed] "
                           : a.when == Action::When::TestFailed ? "[failed] "
                                                                : "";
      switch (a.kind) {
        case Action::Kind::Say: out.push_back(prefix + "say " + a.text); break;
        case Action::Kind::RunCmd: out.push_back(prefix + "cmd " + join(a.args)); break;
        case Action::Kind::RunAsUser: out.push_back(prefix + "user " + a.text); break;
        case Action::Kind::Quiet: out.push_back(prefix + "quiet " + join(a.args)); break;
        case Action::Kind::Fetch:
          out.push_back("fetch " + a.text + " > " + a.path + (a.checksum.empty() ? "" : " " + a.checksum));
          break;
        // From here on only the task's name is written; the two URLs InstallGo carries are not
        // compared by any rendered plan.
        case Action::Kind::InstallGo: out.push_back("install-go"); break;
        case Action::Kind::MysqlRoot: out.push_back("mysql-root"); break;
        case Action::Kind::SyncShell: out.push_back("sync-shell"); break;
        case Action::Kind::ClearCache: out.push_back("clear-cache"); break;
      }
    }
  }
  return out;
}

// The settings are left at their defaults, so the expected lines spell out the URLs and paths of
// plan.h and have to change along with them.
std::vector<std::string> planFor(std::vector<std::string> packages, bool dotfiles = false, bool zsh = false) {
  return render(vt::planInstall({std::move(packages), dotfiles, zsh}, kContext));
}

// These two lines are the actions of a single step, so the first requested step is at index 1 of
// an unrendered plan.
const std::vector<std::string> kHead = {"say === STARTING INSTALLATION ===", "say >>> Verifying Repositories..."};
// Each of these is a separate step, unlike the two lines of the head.
const std::vector<std::string> kTail = {"sync-shell", "clear-cache", "say === INSTALLATION COMPLETE ==="};

// Takes the lines between the head and the tail; an empty middle is the plan of an empty request.
std::vector<std::string> framed(std::vector<std::string> middle) {
  std::vector<std::string> all = kHead;
  all.insert(all.end(), middle.begin(), middle.end());
  all.insert(all.end(), kTail.begin(), kTail.end());
  return all;
}

TEST(PlanInstall, NothingRequestedStillSyncsTheShellFiles) { EXPECT_EQ(planFor({}), framed({})); }

// Of the seven names three reach apt: "go" and "pnpm" are tools, while the one with a leading dash
// and the capitalised one fail the name check. The two archives come first although "curl" stands
// between the names that call for them.
TEST(PlanInstall, AptGetsTheValidNamesInRequestOrderAfterTheArchives) {
  EXPECT_EQ(planFor({"php8.4", "go", "curl", "-oDebug::pkgProblemResolver=1", "Bad", "postgresql-16", "pnpm"}),
            framed({
                "unless matches /etc/apt/sources.list.d/ondrej-ubuntu-php-*",
                "say Adding Ferrin PHP PPA...",
                "cmd add-apt-repository -y ppa:ondrej/php",
                "unless exists /etc/apt/sources.list.d/pgdg.list",
                "say Adding PostgreSQL Repo...",
                "fetch https://www.postgresql.org/media/keys/ACCC4CF8.asc > /tmp/w/postgresql-key.asc",
                "quiet gpg --batch --yes --dearmor -o /usr/share/keyrings/postgresql-keyring.gpg -- "
                "/tmp/w/postgresql-key.asc",
                "quiet bash -c set -o pipefail; codename=$(lsb_release -cs) && [ -n \"$codename\" ] && echo \"deb "
                "[signed-by=/usr/share/keyrings/postgresql-keyring.gpg] https://apt.postgresql.org/pub/repos/apt "
                "${codename}-pgdg main\" | tee /etc/apt/sources.list.d/pgdg.list",
                "say >>> Updating Apt Repositories...",
                "cmd apt update",
                "say >>> Installing Selected Packages: [php8.4 curl postgresql-16]",
                "cmd apt install -y -- php8.4 curl postgresql-16",
                "unless on path go",
                "say >>> Installing Go (Latest)...",
                "install-go",
                "quiet ln -s /usr/local/go/bin/go /usr/local/bin/go",
                "say >>> Checking PNPM...",
                "fetch https://get.pnpm.io/install.sh > /tmp/w/pnpm-install.sh",
                "user SHELL=bash sh '/tmp/w/pnpm-install.sh'",
                "user SHELL=zsh sh '/tmp/w/pnpm-install.sh'",
            }));
  // The key is chained to the list: a failed conversion writes no list.
  auto plan = vt::planInstall({{"postgresql"}, false, false}, kContext);
  // Index 1 follows the opening step. Its actions are the log line, the fetch, gpg at 2 and the
  // shell line at 3. failLine has to be read here because render does not show it.
  EXPECT_EQ(plan[1].actions[2].failLine, "PostgreSQL repository not added");
  EXPECT_EQ(plan[1].actions[3].failLine, "PostgreSQL repository not added");
}

TEST(PlanInstall, FullUpgradeReplacesTheInstall) {
  auto upgrade = framed({"say >>> INITIATING FULL SYSTEM UPDATE & UPGRADE...", "cmd apt update", "cmd apt upgrade -y",
                         "say >>> SYSTEM UPGRADE FINISHED."});
  EXPECT_EQ(planFor({"apt-update-upgrade-special"}), upgrade);
  // "curl" leaves no trace: the upgrade takes the place of the install command.
  EXPECT_EQ(planFor({"apt-update-upgrade-special", "curl"}), upgrade);
}

// The whole plan is compared, which proves that not even "apt update" is there, and that asking
// for pm2 does not bring in pnpm.
TEST(PlanInstall, ToolsOnlyRunNoApt) {
  EXPECT_EQ(
      planFor({"pm2", "gemini", "claude", "deno"}),
      framed({"say >>> Installing PM2...", "user pnpm add -g pm2", "say >>> Installing Gemini CLI...",
              "user pnpm add -g @google/gemini-cli", "say >>> Installing Claude Code...",
              "user pnpm add -g @anthropic-ai/claude-code", "say >>> Checking Deno...",
              "fetch https://deno.land/install.sh > /tmp/w/deno-install.sh", "user sh '/tmp/w/deno-install.sh'"}));
}

TEST(PlanInstall, DownloadsAreCheckedWherePublishersGiveSums) {
  auto plan = planFor({"wp-cli", "composer"});
  // Looks for one complete line, so these checks say nothing about order or about other lines in
  // the plan.
  auto has = [&](const std::string &line) { return std::find(plan.begin(), plan.end(), line) != plan.end(); };
  EXPECT_TRUE(has(
      "fetch https://raw.githubusercontent.com/wp-cli/builds/gh-pages/phar/wp-cli.phar > /tmp/w/wp-cli.phar sha512"));
  EXPECT_TRUE(has("cmd mv -- /tmp/w/wp-cli.phar /usr/local/bin/wp"));
  EXPECT_TRUE(has("fetch https://getcomposer.org/installer > /tmp/w/composer-setup.php sha384"));
  EXPECT_TRUE(has("cmd php /tmp/w/composer-setup.php --install-dir=/tmp/w --filename=composer"));
  EXPECT_TRUE(has("cmd mv -- /tmp/w/composer /usr/local/bin/composer"));
}

TEST(PlanInstall, MysqlAndPostgis) {
  // The PostGIS name starts with "postgresql-" and so brings in the archive by itself. Index 6 is
  // the long shell line, taken from a plan for "postgresql": two head lines, then the guard, the
  // log line, the fetch and gpg come before it.
  EXPECT_EQ(planFor({"mysql-server", "postgresql-16-postgis-3"}),
            framed({"unless exists /etc/apt/sources.list.d/pgdg.list", "say Adding PostgreSQL Repo...",
                    "fetch https://www.postgresql.org/media/keys/ACCC4CF8.asc > /tmp/w/postgresql-key.asc",
                    "quiet gpg --batch --yes --dearmor -o /usr/share/keyrings/postgresql-keyring.gpg -- "
                    "/tmp/w/postgresql-key.asc",
                    render(vt::planInstall({{"postgresql"}, false, false}, kContext))[6],
                    "say >>> Updating Apt Repositories...", "cmd apt update",
                    "say >>> Installing Selected Packages: [mysql-server postgresql-16-postgis-3]",
                    "cmd apt install -y -- mysql-server postgresql-16-postgis-3", "say >>> Configuring MySQL...",
                    "cmd service mysql start", "mysql-root", "say >>> Checking PostGIS...",
                    "quiet sudo -u postgres psql -d template1 -c CREATE EXTENSION IF NOT EXISTS postgis;"}));
}

TEST(PlanInstall, DotfilesAndZshQuoteEveryValue) {
  // Both values would break an unquoted command line: the home holds a single quote, the URL a
  // semicolon and spaces. In command lines the quote becomes '\'' (close, an escaped quote, open
  // again). Log lines and guards keep the raw text, as no shell reads them.
  vt::PlanContext odd = kContext;
  odd.realHome = "/home/o'neil";
  odd.repoURL = "https://example.org/x;rm -rf ~";
  auto plan = render(vt::planInstall({{}, true, true}, odd));
  EXPECT_EQ(plan, framed({
                      "say >>> Syncing Dotfiles (User: ann)...",
                      "user test -d '/home/o'\\''neil/dotfiles'",
                      "[failed] say Cloning https://example.org/x;rm -rf ~...",
                      "[failed] user git clone -- 'https://example.org/x;rm -rf ~' '/home/o'\\''neil/dotfiles'",
                      "[passed] say Pulling latest changes...",
                      "[passed] user cd '/home/o'\\''neil/dotfiles' && git pull",
                      "say Running Stow...",
                      "user cd '/home/o'\\''neil/dotfiles' && stow -R . --target='/home/o'\\''neil'",
                      "say >>> Configuring ZSH...",
                      "unless exists /home/o'neil/.oh-my-zsh",
                      "say Installing Oh-My-Zsh...",
                      "fetch https://raw.githubusercontent.com/ohmyzsh/ohmyzsh/master/tools/install.sh > "
                      "/tmp/w/ohmyzsh-install.sh",
                      "user sh '/tmp/w/ohmyzsh-install.sh' --unattended",
                      "unless exists /home/o'neil/.oh-my-zsh/custom/plugins/zsh-autosuggestions",
                      "say Cloning zsh-autosuggestions...",
                      "user git clone -- 'https://github.com/zsh-users/zsh-autosuggestions' "
                      "'/home/o'\\''neil/.oh-my-zsh/custom/plugins/zsh-autosuggestions'",
                      "say Installing Starship...",
                      "fetch https://starship.rs/install.sh > /tmp/w/starship-install.sh",
                      "cmd sh /tmp/w/starship-install.sh -y",
                  }));
}

// "lib.so-1+x" shows that dots, hyphens and plus signs are fine after the first character, whereas
// ".hidden", "+plus" and "-y" fail for starting with one. "Curl" fails for its capital, the empty
// name and "a b" also drop out, and the tool names are left out although their form is valid.
TEST(AptPackages, KeepsValidDebianNamesThatAreNotTools) {
  EXPECT_EQ(vt::aptPackages({"curl", "-y", "php8.4", "g++", "lib.so-1+x", "wp-cli", "composer", "Curl", "", "a b",
                             ".hidden", "+plus", "apt-update-upgrade-special", "pnpm"}),
            (std::vector<std::string>{"curl", "php8.4", "g++", "lib.so-1+x", "apt-update-upgrade-special"}));
}

TEST(ParseInstallRequest, DecodesStrictly) {
  // Member names match whatever their case, an unknown member is ignored, and the absent "zsh"
  // reads as false.
  auto ok = vt::parseInstallRequest(R"({"Packages":["curl","git"],"DOTFILES":true,"extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Packages, (std::vector<std::string>{"curl", "git"}));
  EXPECT_TRUE(ok->Dotfiles);
  EXPECT_FALSE(ok->Zsh);
  EXPECT_TRUE(vt::parseInstallRequest(R"({"packages":null})"));
  // In turn: no text, a list instead of an object, a cut-off object, a string where a list
  // belongs, a number inside the list, and a string where a boolean belongs.
  for (const char *bad : {"", "[]", "{", R"({"packages":"curl"})", R"({"packages":[1]})", R"({"zsh":"yes"})"})
    EXPECT_FALSE(vt::parseInstallRequest(bad)) << bad;
}

TEST(ShellLines, AppendsOnlyWhatIsMissing) {
  std::string all;
  for (const auto &l : vt::kShellLines) all += l + "\n";
  EXPECT_EQ(vt::shellLinesToAppend(""), all);
  // Appending the result and asking again adds nothing, so repeated runs do not make the file
  // grow.
  EXPECT_EQ(vt::shellLinesToAppend(all), "");
  EXPECT_EQ(vt::shellLinesToAppend("alias ll='ls -l'"), "\n" + all);  // a line feed first, once

  // A line present anywhere, even inside a comment, is not added again.
  std::string zshrc = "# export PATH=\"$HOME/.local/bin:$PATH\" (set by hand)\n";
  // Every line but the one in the comment is expected, with no line feed in front because the
  // content already ends with one.
  std::string expected;
  for (const auto &l : vt::kShellLines)
    if (l != "export PATH=\"$HOME/.local/bin:$PATH\"") expected += l + "\n";
  EXPECT_EQ(vt::shellLinesToAppend(zshrc), expected);
}

TEST(Mysql, PasswordNeverLeavesItsQuotes) {
  EXPECT_EQ(vt::mysqlRootStatement("p'w\\\"x"),
            "ALTER USER 'root'@'localhost' IDENTIFIED WITH mysql_native_password BY 'p\\'w\\\\\\\"x';\n"
            "FLUSH PRIVILEGES;\n");
  EXPECT_EQ(vt::mysqlRootStatement("p'w", true),
            "ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('p\\'w');\n"
            "FLUSH PRIVILEGES;\n");
  // The real line feed comes out as a backslash and an n, so the password stays within its one
  // line.
  EXPECT_EQ(vt::mysqlOptionFile("a\"b\nc"), "[client]\nuser=root\npassword=\"a\\\"b\\nc\"\n");
  EXPECT_EQ(vt::parseMysqlRootPassword(R"({"mysql_root_password":"s3cret","port":"1"})"), "s3cret");
  EXPECT_EQ(vt::parseMysqlRootPassword(R"({"mysql_root_password":""})"), std::nullopt);
  // A number is not turned into text; it counts as no password at all.
  EXPECT_EQ(vt::parseMysqlRootPassword(R"({"mysql_root_password":5})"), std::nullopt);
  EXPECT_EQ(vt::parseMysqlRootPassword("not json"), std::nullopt);
  // Never part of the configuration record.
  EXPECT_EQ(vt::parseConfig(R"({"mysql_root_password":"s3cret"})").WebPassword, "");
}

TEST(ParseGoRelease, TakesTheNewestStableArchiveForTheMachine) {
  auto index = vt::readWholeFile(std::string(VT_TESTDATA) + "/install/testdata/go_releases.json");
  // Stops the test when the sample index cannot be read, since the lines below dereference it.
  ASSERT_TRUE(index);
  auto amd64 = vt::parseGoRelease(*index, "amd64");
  ASSERT_TRUE(amd64) << amd64.error();
  EXPECT_EQ(*amd64, (vt::GoArchive{"go1.22.2", "go1.22.2.linux-amd64.tar.gz",
                                   "5901c52b7a78002aeff14a21f93e0f064f74ce1360fce51c6ee68cd471216a17"}));
  EXPECT_EQ(vt::parseGoRelease(*index, "arm64")->filename, "go1.22.2.linux-arm64.tar.gz");
  // An architecture without a stable archive gives an error, and so does text that is not JSON.
  EXPECT_FALSE(vt::parseGoRelease(*index, "riscv64"));
  EXPECT_FALSE(vt::parseGoRelease("<html>", "amd64"));
  // The version, sum, system and kind would all pass here; the file name alone differs from the
  // expected go1.2.linux-amd64.tar.gz, so this entry tests that rule by itself.
  EXPECT_FALSE(vt::parseGoRelease(R"([{"version":"go1.2","stable":true,"files":[{"filename":"../../x",
    "os":"linux","arch":"amd64","version":"go1.2","sha256":"5901c52b7a78002aeff14a21f93e0f064f74ce1360fce51c6ee68cd471216a17",
    "kind":"archive"}]}])",
                                  "amd64"));
}

TEST(ParseChecksum, FirstWordOfTheRightLength) {
  // Capitals are lowered and the file name after the sum is ignored.
  EXPECT_EQ(vt::parseChecksum("ABCDEF01  file\n", 8), "abcdef01");
  // White space in front of the sum is skipped, a line feed included.
  EXPECT_EQ(vt::parseChecksum("\nabcdef01\n", 8), "abcdef01");
  // Seven digits where eight are asked for; the length has to match exactly.
  EXPECT_EQ(vt::parseChecksum("abcdef0", 8), std::nullopt);
  // The length is right, but "g" is not a hexadecimal digit.
  EXPECT_EQ(vt::parseChecksum("abcdefg1", 8), std::nullopt);
  EXPECT_EQ(vt::parseChecksum("", 8), std::nullopt);
}

}  // namespace
