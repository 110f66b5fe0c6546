// The text side of the PHP tool: `php -m` output, the PHP-FPM version the
// actions address, and what a configuration test of php-fpm says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct PHPExtension {
  std::string Name;     // "name"
  bool Enabled = true;  // "enabled"
};

// Every non-empty line of `php -m` that is not a "[...]" section heading,
// trimmed, in order; a module named in both sections is listed twice.
std::vector<PHPExtension> parsePHPModules(std::string_view output);

// The PHP-FPM the actions address: 8.4 unless its php.ini is missing, then 8.3.
struct PHPTarget {
  std::string version;  // "8.4"
  std::string service;  // "php8.4-fpm"
  std::string iniPath;  // "/etc/php/8.4/fpm/php.ini"
  std::string fpmProgram;  // "php-fpm8.4"
  std::string fpmConfig;   // "/etc/php/8.4/fpm/php-fpm.conf"
};
inline constexpr std::string_view kPHP84Ini = "/etc/php/8.4/fpm/php.ini";
PHPTarget choosePHPTarget(bool php84IniMissing);

// php-fpm -t exits 0 even when the php.ini it read has a syntax error; it
// then prints a "PHP:  syntax error ..." line. The lines that tell a refused
// ini, or nullopt when the test passed.
std::optional<std::string> phpTestRefusal(std::string_view output, bool exitedZero);

}  // namespace vt
