// The text side of the PHP tool: `php -m` output, the PHP-FPM version the
// actions address, what a configuration test of php-fpm says, and the facts
// of that PHP-FPM (`php-fpm -v`, `php-fpm -i`, its pool files).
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
  std::string version;     // "8.4"
  std::string service;     // "php8.4-fpm"
  std::string iniPath;     // "/etc/php/8.4/fpm/php.ini"
  std::string fpmProgram;  // "php-fpm8.4"
  std::string fpmConfig;   // "/etc/php/8.4/fpm/php-fpm.conf"
  std::string poolDir;     // "/etc/php/8.4/fpm/pool.d/"
};
inline constexpr std::string_view kPHP84Ini = "/etc/php/8.4/fpm/php.ini";
PHPTarget choosePHPTarget(bool php84IniMissing);

// php-fpm -t exits 0 even when the php.ini it read has a syntax error; it
// then prints a "PHP:  syntax error ..." line. The lines that tell a refused
// ini, or nullopt when the test passed.
std::optional<std::string> phpTestRefusal(std::string_view output, bool exitedZero);

// `text` with every `from` replaced by `to`.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// The version `php-fpm -v` names on its first line ("PHP 8.2.36 (fpm-fcgi) ..."
// gives "8.2.36"); empty when there is none.
std::string parseFPMVersion(std::string_view output);

// The "Loaded Configuration File" of `php-fpm -i`; empty when it is missing
// or "(none)".
std::string parseLoadedIni(std::string_view output);

// One pool's address: the `listen` value of a [pool] section.
struct PHPPool {
  std::string Name;    // "name": the section's name
  std::string Listen;  // "listen": a socket path, or an address and port
  std::string File;    // "file": the pool file it was read from
};

// The `listen = ...` lines of a pool file, in order, under the section they
// stand in; ';' and '#' start comments, quotes around the value are dropped,
// and "$pool" is the section's name as php-fpm reads it. A line outside any
// section belongs to no pool and is left out.
std::vector<PHPPool> parsePoolListens(std::string_view conf, std::string_view file);

}  // namespace vt
