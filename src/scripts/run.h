// The pure pieces of a script run: the command line chosen by the file's
// ending, the environment built from the request's parameters, and the
// output reads cut into log lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace vt {

// bash for ".sh", python3 for ".py", `go run` for ".go"; anything else is run itself.
std::vector<std::string> scriptCommand(const std::string &path);

// A number as the script sees it: the shortest decimal that reads back to the
// same double, written plainly when its decimal exponent is in -4..5 (8080,
// 0.5, 0.0001, 100000) and in exponent form otherwise (1e+06, 1.5e-05).
std::string envNumberText(double value);

// A parameter's value as text: a string as it is, true/false, a number as
// envNumberText, and null, lists and objects as their compact JSON text.
std::string parameterText(const Json &value);

// The first parameter that cannot become an environment entry, as the
// reply's message: a name that is empty or holds "=" or a NUL byte
// ("Invalid parameter name: ..."), or a value holding a NUL byte ("Invalid
// parameter value: ..."). nullopt when every one can.
std::optional<std::string> checkParameters(const Json &parameters);

// Whether `name` is a variable that the shell or the dynamic loader acts on
// before the script runs (LD_*, BASH_ENV, ENV, BASH_FUNC_*, SHELLOPTS,
// BASHOPTS, PS4, IFS): never set from a request, whatever metadata.json says.
bool isReservedVariable(std::string_view name);

// The first parameter that may not reach the script's environment, as the
// reply's message: a reserved name ("Parameter not allowed: NAME"), then a
// name that metadata.json does not declare ("Unknown parameter: NAME").
std::optional<std::string> undeclaredParameter(const Json &parameters, const std::vector<std::string> &declared);

// The inherited entries, less those that a parameter replaces, followed by
// one "NAME=value" entry per parameter.
std::vector<std::string> scriptEnvironment(const std::vector<std::string> &inherited, const Json &parameters);

// One read of a script's output: each non-empty piece between line feeds
// goes to `send` with the prefix in front; carriage returns and every other
// byte stay as they are.
void splitOutput(std::string_view chunk, std::string_view prefix, const std::function<void(std::string)> &send);

}  // namespace vt
