#include "php/parse.h"

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/panel/test_support.h"

TEST(ParsePHPModules, TakesTheModuleNamesOfBothSections) {
  // `php -m` with OPcache loaded: it is named under [PHP Modules] and [Zend Modules].
  auto text = vt::readWholeFile(std::string(VT_TESTDATA) + "/php/testdata/php-m-opcache.txt");
  ASSERT_TRUE(text);
  auto modules = vt::parsePHPModules(*text);
  ASSERT_EQ(modules.size(), 36u);
  EXPECT_EQ(modules.front().Name, "calendar");
  EXPECT_EQ(modules[modules.size() - 2].Name, "zlib");
  EXPECT_EQ(modules.back().Name, "Zend OPcache");
  for (const auto &m : modules) {
    EXPECT_TRUE(m.Enabled);
    EXPECT_NE(m.Name.front(), '[');
  }
}

TEST(ParsePHPModules, SkipsHeadingsAndBlankLinesAndTrims) {
  auto modules = vt::parsePHPModules("[PHP Modules]\r\n  Core \r\n\n\t\n[Zend Modules]\nZend OPcache");
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].Name, "Core");
  EXPECT_EQ(modules[1].Name, "Zend OPcache");
  EXPECT_TRUE(vt::parsePHPModules("").empty());
}

TEST(ChoosePHPTarget, FallsBackTo83OnlyWhen84IsMissing) {
  auto v84 = vt::choosePHPTarget(false);
  EXPECT_EQ(v84.service, "php8.4-fpm");
  EXPECT_EQ(v84.iniPath, "/etc/php/8.4/fpm/php.ini");
  EXPECT_EQ(v84.fpmProgram, "php-fpm8.4");
  EXPECT_EQ(v84.fpmConfig, "/etc/php/8.4/fpm/php-fpm.conf");
  EXPECT_EQ(v84.poolDir, "/etc/php/8.4/fpm/pool.d/");
  auto v83 = vt::choosePHPTarget(true);
  EXPECT_EQ(v83.service, "php8.3-fpm");
  EXPECT_EQ(v83.iniPath, "/etc/php/8.3/fpm/php.ini");
}

TEST(PHPTestRefusal, SeesTheIniSyntaxErrorThatTheExitStatusHides) {
  // What php-fpm8.2 -t printed for a php.ini with a broken line, exiting 0.
  std::string broken =
      "PHP:  syntax error, unexpected end of file, expecting TC_VARNAME in /etc/php/8.4/fpm/php.ini on line 4\n"
      "[15-Dec-2026 21:32:03] NOTICE: configuration file /etc/php/8.4/fpm/php-fpm.conf test is successful\n\n";
  EXPECT_EQ(vt::phpTestRefusal(broken, true),
            "PHP:  syntax error, unexpected end of file, expecting TC_VARNAME in /etc/php/8.4/fpm/php.ini on line 4");
  EXPECT_FALSE(vt::phpTestRefusal(
      "[15-Dec-2026 21:32:09] NOTICE: configuration file /etc/php/8.4/fpm/php-fpm.conf test is successful\n\n", true));
  EXPECT_EQ(vt::phpTestRefusal("[15-Dec-2026] ERROR: failed to open configuration file\n", false),
            "[15-Dec-2026] ERROR: failed to open configuration file");
}

TEST(FPMFacts, VersionAndLoadedIniFromTheRealPhpFpm) {
  // php-fpm8.2 -v and the head of php-fpm8.2 -i, as Debian's package prints them.
  EXPECT_EQ(vt::parseFPMVersion(vt::testing::fixture("php", "php-fpm8.2-v.txt")), "8.2.36");
  EXPECT_EQ(vt::parseLoadedIni(vt::testing::fixture("php", "php-fpm8.2-i-head.txt")), "/etc/php/8.2/fpm/php.ini");
  // No php-fpm (empty output), something else first, no ini loaded.
  EXPECT_EQ(vt::parseFPMVersion(""), "");
  EXPECT_EQ(vt::parseFPMVersion("sh: php-fpm8.4: not found\nPHP 8.4.1 (fpm-fcgi)\n"), "");
  EXPECT_EQ(vt::parseLoadedIni("Configuration File (php.ini) Path => /etc\nLoaded Configuration File => (none)\n"), "");
}

TEST(FPMFacts, PoolListensFromTheRealPoolFile) {
  // Debian's www.conf: one live listen line among commented ones and listen.* settings.
  auto pools = vt::parsePoolListens(vt::testing::fixture("php", "pool-www.conf"), "/etc/php/8.2/fpm/pool.d/www.conf");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].Name, "www");
  EXPECT_EQ(pools[0].Listen, "/run/php/php8.2-fpm.sock");
  EXPECT_EQ(pools[0].File, "/etc/php/8.2/fpm/pool.d/www.conf");
}

TEST(FPMFacts, PoolListensOfEveryShape) {
  auto pools = vt::parsePoolListens(
      "listen = /run/outside.sock\n"  // before any section: no pool
      "[app]\r\n"
      "listen=127.0.0.1:9001 ; the app\n"  // no spaces, a comment after
      "#listen = /run/old.sock\n"
      "listen.owner = www-data\n"
      "[ api ]\n"
      "listen = \"/run/php/$pool;x.sock\"\n",  // quoted: ';' is part of it, $pool is the name
      "f.conf");
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].Name, "app");
  EXPECT_EQ(pools[0].Listen, "127.0.0.1:9001");
  EXPECT_EQ(pools[1].Name, "api");
  EXPECT_EQ(pools[1].Listen, "/run/php/api;x.sock");
}
