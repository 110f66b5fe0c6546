#include "php/parse.h"

#include <gtest/gtest.h>

#include "core/config.h"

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
