/*
 * Reads the command line into flags, or into a request for help or an error message. parseFlags
 * walks the arguments from the left and stops at the first that is not a flag; what follows is not
 * looked at. A repeated flag takes its last value.
 */
#include "core/base/flags.h"

#include <optional>

namespace vt {
namespace {

// Only these spellings count: "yes" or "tRue" gives nullopt, which the caller reports as an error.
std::optional<bool> parseBool(const std::string &s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string> &args) {
  FlagParse result;
  auto fail = [&](std::string message) {
    result.outcome = FlagParse::Outcome::Error;
    result.error = std::move(message);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // A lone "-" ends the flags as well.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first '=', so "-port=a=b" gives "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "otp") {
      // A boolean never takes the next argument: "-otp false" turns otp on, then parsing stops at
      // "false".
      if (!value) {
        result.flags.otp = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return fail("invalid boolean value \"" + *value + "\" for -otp: parse error");
      result.flags.otp = *b;
    } else if (name == "tls") {
      if (!value) {
        result.flags.tls = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return fail("invalid boolean value \"" + *value + "\" for -tls: parse error");
      result.flags.tls = *b;
    } else if (name == "port") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -port");
        // Takes the next argument whatever it looks like and steps over it.
        value = args[++i];
      }
      result.flags.port = *value;
    } else if (name == "h" || name == "help") {
      // Help wins at once; later arguments are not checked.
      result.outcome = FlagParse::Outcome::Help;
      return result;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return result;
}

std::string usageText(const std::string &program) {
  return "Usage of " + program +
         ":\n"
         "  -otp\n"
         "    \tGenerate a one-time password for login\n"
         "  -port string\n"
         "    \tPort to run the server on (overrides config.json)\n"
         "  -tls\n"
         "    \tServe over HTTPS (a self-signed certificate unless config.json names one)\n";
}

}  // namespace vt
