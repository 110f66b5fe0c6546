#include "php/parse.h"

#include "core/text.h"

namespace vt {
namespace {

}  // namespace

std::vector<PHPExtension> parsePHPModules(std::string_view output) {
  std::vector<PHPExtension> modules;
  forEachLine(output, [&](std::string_view line) {
    line = trimBlanks(line);
    if (line.empty() || line.front() == '[') return;
    modules.push_back({std::string(line), true});
  });
  return modules;
}

PHPTarget choosePHPTarget(bool php84IniMissing) {
  std::string v = php84IniMissing ? "8.3" : "8.4";
  std::string dir = "/etc/php/" + v + "/fpm/";
  return {v, "php" + v + "-fpm", dir + "php.ini", "php-fpm" + v, dir + "php-fpm.conf"};
}

std::optional<std::string> phpTestRefusal(std::string_view output, bool exitedZero) {
  std::string lines;
  forEachLine(output, [&](std::string_view line) {
    line = trimBlanks(line);
    bool startupError = line.starts_with("PHP:") || line.starts_with("PHP Parse error") ||
                        line.starts_with("PHP Fatal error") || line.starts_with("ERROR:");
    if (!startupError) return;
    if (!lines.empty()) lines += '\n';
    lines += line;
  });
  if (!lines.empty()) return lines;
  if (!exitedZero) return std::string(trimBlanks(output));
  return std::nullopt;
}

}  // namespace vt
