#include "core/base/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base/json.h"

namespace vt {

Config appConfig;
std::string oneTimePassword;
std::string listenPort;

Config defaultConfig() {
  Config c;
  c.RepoURL = std::string(kDefaultRepoURL);
  c.Packages = {
      {"curl", "Network Tool", true, "System Tools", {"dev", "prod"}, false},
      {"git", "Version Control", true, "System Tools", {"dev", "prod"}, false},
      {"nginx", "Web Server", false, "Web Server", {"dev", "prod"}, false},
      {"php8.4", "Language", true, "PHP", {"dev", "prod"}, false},
      {"golang", "Go Language", true, "System Tools", {"dev"}, false},
      {"certbot", "TLS Certificates (Let's Encrypt)", false, "Web Server", {"prod"}, false},
  };
  return c;
}

namespace {

// Wrong-typed members are skipped: each setter only takes a value of its type.
void takeString(const Json &obj, std::string_view key, std::string &field) {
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
    for (const Json &t : *tags) p.Tags.push_back(t.is_string() ? t.get<std::string>() : std::string());
  }
  takeBool(obj, "installed", p.Installed);
  return p;
}

}  // namespace

Config parseConfig(std::string_view text) {
  Config c;
  // A number out of range (1e400) is skipped like any member of the wrong type.
  Json doc = parseJson(text, NumberOverflow::Discard);
  if (doc.is_discarded() || !doc.is_object()) return c;
  takeString(doc, "repo_url", c.RepoURL);
  takeString(doc, "web_password", c.WebPassword);
  takeString(doc, "port", c.Port);
  takeString(doc, "run_as_user", c.RunAsUser);
  // A list is taken as given (an empty one leaves root alone); names that are not text are skipped.
  if (const Json *groups = findMember(doc, "admin_groups"); groups && groups->is_array()) {
    c.AdminGroups.clear();
    for (const Json &g : *groups)
      if (g.is_string()) c.AdminGroups.push_back(g.get<std::string>());
  }
  if (const Json *pkgs = findMember(doc, "packages"); pkgs && pkgs->is_array()) {
    for (const Json &p : *pkgs) c.Packages.push_back(parsePackage(p));
  }
  takeString(doc, "real_user", c.RealUser);
  takeString(doc, "real_home", c.RealHome);
  takeString(doc, "acme_email", c.AcmeEmail);
  takeString(doc, "acme_directory", c.AcmeDirectory);
  takeString(doc, "acme_ca_bundle", c.AcmeCABundle);
  if (const Json *proxies = findMember(doc, "trusted_proxies"); proxies && proxies->is_array()) {
    c.TrustedProxies.clear();
    for (const Json &p : *proxies)
      if (p.is_string()) c.TrustedProxies.push_back(p.get<std::string>());
  }
  if (const Json *forks = findMember(doc, "fleet_forks");
      forks && forks->is_number_integer() && forks->get<long long>() >= 1 && forks->get<long long>() <= 500)
    c.FleetForks = forks->get<int>();
  return c;
}

namespace {

std::string failure(std::string_view what, const std::string &path, int error) {
  return std::string(what) + " " + path + ": " + std::error_code(error, std::generic_category()).message();
}

}  // namespace

std::expected<std::string, std::string> readWholeFile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  // Read straight into the result, sized from the file, so that no copy of
  // the text (the shadow file) is left behind; room to spare shows the end.
  struct stat st {};
  std::size_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  std::size_t room = std::max<std::size_t>(size + 1, 4096);
  std::string text(room, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      std::string bigger(text.size() * 2, '\0');
      std::memcpy(bigger.data(), text.data(), used);
      explicit_bzero(text.data(), text.size());
      text.swap(bigger);
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;  // a directory opens, and fails here with EISDIR
      ::close(fd);
      explicit_bzero(text.data(), text.size());
      return std::unexpected(failure("read", path, error));
    }
  }
  ::close(fd);
  text.resize(used);
  return text;
}

}  // namespace vt
