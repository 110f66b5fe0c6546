// Paths taken apart as text, without asking the file system.
#pragma once

#include <string>
#include <string_view>

namespace vt {

// A path cleaned lexically: repeated slashes and "." dropped, ".." resolved
// against what precedes it (and dropped at the root); "" becomes ".".
std::string cleanFilePath(std::string_view path);

// The last element of a path (what follows its last "/").
std::string_view lastElement(std::string_view path);
// The folder holding a path's last element: "." for a bare name, "/" at the root.
std::string parentFolder(std::string_view path);

}  // namespace vt
