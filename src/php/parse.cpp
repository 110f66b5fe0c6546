/*
 * Turns the output of php and php-fpm and the text of pool files into values, without running or
 * reading anything itself. Facts that are not found come back as empty strings or lists. In
 * phpTestRefusal the empty optional means a passed test, so an empty string there still counts as
 * a refusal.
 */
#include "php/parse.h"

#include "core/base/text.h"

namespace vt {
namespace {

// An ini value: quoted up to its closing quote, else up to a comment.
std::string_view iniValue(std::string_view value) {
  value = trimBlanks(value);
  // Quotes are looked at before comments, so a ';' inside them stays in the value. An unclosed
  // quote takes the rest of the line.
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    auto close = value.find(value.front(), 1);
    return value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  return trimBlanks(value.substr(0, value.find(';')));
}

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
  // The trailing slash lets file names be appended directly, as readPools does with poolDir.
  std::string dir = "/etc/php/" + v + "/fpm/";
  return {v, "php" + v + "-fpm", dir + "php.ini", "php-fpm" + v, dir + "php-fpm.conf", dir + "pool.d/"};
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop below could go on without end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so replacing "a" by "aa" in "a" gives "aa" and
  // stops.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string parseFPMVersion(std::string_view output) {
  auto line = output.substr(0, output.find('\n'));
  if (!line.starts_with("PHP ")) return {};
  auto fields = splitFields(line);
  return fields.size() > 1 ? std::string(fields[1]) : std::string();
}

std::string parseLoadedIni(std::string_view output) {
  constexpr std::string_view kKey = "Loaded Configuration File => ";
  std::string path;
  forEachLine(output, [&](std::string_view line) {
    if (path.empty() && line.starts_with(kKey)) path = trimBlanks(line.substr(kKey.size()));
  });
  return path == "(none)" ? std::string() : path;
}

std::vector<PHPPool> parsePoolListens(std::string_view conf, std::string_view file) {
  std::vector<PHPPool> pools;
  std::string section;
  bool inSection = false;
  forEachLine(conf, [&](std::string_view line) {
    line = trimBlanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[') {
      // In "[ api ]" the bracket closes at index 6, so the five characters between are trimmed to
      // "api". Without a closing bracket the rest of the line is the name.
      auto close = line.find(']');
      section =
          std::string(trimBlanks(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
      inSection = true;
      return;
    }
    auto eq = line.find('=');
    // The whole key is compared, which keeps out "listen.owner". The flag, not the name, tells
    // whether a section has begun, since "[]" has an empty name.
    if (eq == std::string_view::npos || trimBlanks(line.substr(0, eq)) != "listen" || !inSection) return;
    // Comment and quotes go before "$pool" is filled in, so a ';' in the section's name cannot cut
    // the value.
    pools.push_back(
        {section, replaceAll(std::string(iniValue(line.substr(eq + 1))), "$pool", section), std::string(file)});
  });
  return pools;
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
  // A failed test without a recognised line, such as one where a date precedes "ERROR:", is told
  // by its whole output.
  if (!exitedZero) return std::string(trimBlanks(output));
  return std::nullopt;
}

}  // namespace vt
