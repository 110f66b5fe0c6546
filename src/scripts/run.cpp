/*
 * Turns a script's path, request parameters and raw output into the pieces a run needs, with free
 * functions that keep no state and start nothing. checkParameters and undeclaredParameter return a
 * refusal message, or nothing when the parameters pass; scriptEnvironment repeats neither check,
 * so it expects parameters that passed both. Values become text through parameterText, which hands
 * numbers to envNumberText.
 */
#include "scripts/run.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace vt {

std::vector<std::string> scriptCommand(const std::string &path) {
  // The path starts with the scripts folder, so it never reads as an option;
  // "--" says so to the interpreters that take it.
  if (path.ends_with(".sh")) return {"bash", "--", path};
  if (path.ends_with(".py")) return {"python3", "--", path};
  if (path.ends_with(".go")) return {"go", "run", path};
  return {path};
}

std::string envNumberText(double value) {
  char buf[64];
  // Shortest round-trip digits in exponent form first: its exponent decides the notation.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  auto e = text.find('e');
  int exponent = 0;
  // from_chars takes no leading plus, so the sign is skipped here and applied below: for "1e+06",
  // e is 1, the digits start at index 3 and give 6.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);  // after "e+" or "e-"
  if (text[e + 1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent > 5) return std::string(text);
  // This overwrites buf, which text still views, so the exponent had to be read first. 8080 came
  // out as "8.08e+03", exponent 3, and is now written "8080".
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string parameterText(const Json &value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return envNumberText(value.get<double>());
  return value.dump();
}

std::optional<std::string> checkParameters(const Json &parameters) {
  for (const auto &[name, value] : parameters.items()) {
    // The explicit length 2 keeps the NUL in the search set; a plain literal would end at it.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
      return "Invalid parameter name: " + name;
    if (value.is_string() && value.get_ref<const std::string &>().find('\0') != std::string::npos)
      return "Invalid parameter value: " + name;
  }
  return std::nullopt;
}

bool isReservedVariable(std::string_view name) {
  for (std::string_view prefix : {"LD_", "BASH_FUNC_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact : {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "IFS"}) {
    if (name == exact) return true;
  }
  return false;
}

std::optional<std::string> undeclaredParameter(const Json &parameters, const std::vector<std::string> &declared) {
  // A full pass for reserved names comes first, so one is reported even when an undeclared name
  // precedes it.
  for (const auto &[name, value] : parameters.items()) {
    if (isReservedVariable(name)) return "Parameter not allowed: " + name;
  }
  for (const auto &[name, value] : parameters.items()) {
    if (std::find(declared.begin(), declared.end(), name) == declared.end()) return "Unknown parameter: " + name;
  }
  return std::nullopt;
}

std::vector<std::string> scriptEnvironment(const std::vector<std::string> &inherited, const Json &parameters) {
  std::set<std::string, std::less<>> replaced;
  for (const auto &[name, value] : parameters.items()) replaced.insert(name);
  std::vector<std::string> env;
  env.reserve(inherited.size() + parameters.size());
  for (const auto &entry : inherited) {
    // An entry without "=" gives npos, so the whole entry counts as its name.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!replaced.contains(name)) env.push_back(entry);
  }
  for (const auto &[name, value] : parameters.items()) env.push_back(name + "=" + parameterText(value));
  return env;
}

void splitOutput(std::string_view chunk, std::string_view prefix, const std::function<void(std::string)> &send) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    // Without a line feed nl is npos and substr takes the rest of the chunk, which is sent now
    // rather than held for the next read.
    std::string_view piece = chunk.substr(0, nl);
    if (!piece.empty()) {
      std::string line;
      line.reserve(prefix.size() + piece.size());
      line.append(prefix).append(piece);
      send(std::move(line));
    }
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
  }
}

}  // namespace vt
