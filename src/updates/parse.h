// What `apt list --upgradable` prints, turned into records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct PackageUpdate {
  std::string Name;     // "name": before the first "/"
  std::string Current;  // "current": the installed version
  std::string New;      // "new": the version an upgrade installs
  std::string Archive;  // "archive": the archive list after the "/", as written
};

// Lines of the form "NAME/ARCHIVES NEW ARCH [upgradable from: CURRENT]", in
// the order listed; the "Listing..." header, notes and warnings are skipped.
std::vector<PackageUpdate> parseAptList(std::string_view listing);

// A package from a security archive: "security" in its archive list, or
// "-security" in its name.
bool isSecurityUpdate(const PackageUpdate &update);

}  // namespace vt
