// Paths taken apart as text, without asking the file system.
#pragma once

#include <string>
#include <string_view>

namespace vt {

// A path cleaned lexically: repeated slashes and "." dropped, ".." resolved
// against what precedes it (and dropped at the root); "" becomes ".".
std::string cleanFilePath(std::string_view path);

}  // namespace vt
