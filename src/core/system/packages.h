// Debian package names, as both the catalogue's detection and the provisioning
// run hand them to dpkg and apt.
#pragma once

#include <string_view>

namespace vt {

// A valid Debian package name: lowercase letters, digits, "+", "-" and ".",
// beginning with a letter or digit. Nothing else is handed to dpkg or apt.
bool isDebianPackageName(std::string_view name);

}  // namespace vt
