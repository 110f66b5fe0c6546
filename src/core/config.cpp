/*
 * Builds a Config from built-in values or from JSON text. parseConfig starts from an unfilled
 * Config and takes over members that are present with the right type; it never mixes in
 * defaultConfig. Broken JSON gives an unfilled Config without an error, whereas readWholeFile
 * reports its failures as text.
 */
#include "core/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/json.h"

namespace vt {

Config appConfig;
std::string oneTimePassword;

Config defaultConfig() {
  Config c;
  c.RepoURL = std::string(kDefaultRepoURL);
  c.Packages = {
      {"curl", "Network Tool", true, "System Tools", {"dev", "prod"}, false},
      {"git", "Version Control", true, "System Tools", {"dev", "prod"}, false},
      {"nginx", "Web Server", false, "Web Server", {"dev", "prod"}, false},
      {"php8.4", "Language", true, "PHP", {"dev", "prod"}, false},
      {"golang", "Go Language", true, "System Tools", {"dev"}, false},
  };
  return c;
}

namespace {

// Wrong-typed members are skipped: each setter only takes a value of its type.
void takeString(const Json &obj, std::string_view key, std::string &field) {
  // Assigns only when both layers of the result hold something; otherwise the field keeps the
  // value it had.
  if (auto v = memberString(obj, key); v && *v) field = **v;
}
void takeBool(const Json &obj, std::string_view key, bool &field) {
  if (auto v = memberBool(obj, key); v && *v) field = **v;
}

PackageDef parsePackage(const Json &obj) {
  PackageDef p;
  takeString(obj, "name", p.Name);
  takeString(obj, "description", p.Description);
  takeBool(obj, "default", p.Default);
  takeString(obj, "group", p.Group);
  if (const Json *tags = findMember(obj, "tags"); tags && tags->is_array()) {
    // A tag that is not text becomes an empty string, so the list keeps its length: ["dev", 3]
    // gives "dev" and "".
    for (const Json &t : *tags) p.Tags.push_back(t.is_string() ? t.get<std::string>() : std::string());
  }
  takeBool(obj, "installed", p.Installed);
  return p;
}

}  // namespace

Config parseConfig(std::string_view text) {
  Config c;
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Malformed text is discarded by the parser; a list or a bare number parses, but has no members
  // to take.
  if (doc.is_discarded() || !doc.is_object()) return c;
  takeString(doc, "repo_url", c.RepoURL);
  takeString(doc, "web_password", c.WebPassword);
  takeString(doc, "port", c.Port);
  takeString(doc, "run_as_user", c.RunAsUser);
  if (const Json *pkgs = findMember(doc, "packages"); pkgs && pkgs->is_array()) {
    for (const Json &p : *pkgs) c.Packages.push_back(parsePackage(p));
  }
  takeString(doc, "real_user", c.RealUser);
  takeString(doc, "real_home", c.RealHome);
  return c;
}

std::expected<std::string, std::string> readWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  // For an empty file this sets the fail bit on buf, not on in, so the result is an empty string.
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected("read " + path + ": " + std::strerror(errno));
  return buf.str();
}

}  // namespace vt
