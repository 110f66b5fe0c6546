// The command line: single-dash flags in the usual style (-port 8080,
// -port=8080, --port 8080, -otp, -otp=false); parsing stops at the first
// argument that is not a flag, or after "--".
#pragma once

#include <string>
#include <vector>

namespace vt {

struct Flags {
  bool otp = false;
  bool tls = false;  // serve over HTTPS
  std::string port;
};

struct FlagParse {
  enum class Outcome { Run, Help, Error } outcome = Outcome::Run;
  Flags flags;
  std::string error;  // for Outcome::Error: the line printed before the usage text
};

FlagParse parseFlags(const std::vector<std::string> &args);  // args without the program name

std::string usageText(const std::string &program);

}  // namespace vt
