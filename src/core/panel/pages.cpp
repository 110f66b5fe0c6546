#include "core/panel/pages.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <kainjow/mustache.hpp>

#include "core/base/config.h"
#include "core/base/duration.h"
#include "core/base/out.h"
#include "core/http/assets.h"
#include "core/http/session.h"

namespace vt {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// Every page of the panel, in sidebar order: its name, its content template,
// and, for the pages in the sidebar, its path and its entry's label.
constexpr struct {
  std::string_view name, file, path, label;
} kPages[] = {
    {"login", "templates/login.html", "", ""},
    {"index", "templates/index.html", "/", "SYSTEM INSTALL"},
    {"filemanager", "templates/filemanager.html", "/files", "FILE MANAGER"},
    {"nginx", "templates/nginx.html", "/nginx", "NGINX MANAGER"},
    {"mysql", "templates/mysql.html", "/mysql", "MYSQL MANAGER"},
    {"php", "templates/php.html", "/php", "PHP MANAGER"},
    {"logs", "templates/logs.html", "/logs", "LOG EXPLORER"},
    {"firewall", "templates/firewall.html", "/firewall", "FIREWALL CTRL"},
    {"processes", "templates/processes.html", "/processes", "PROCESS LITE"},
    {"updates", "templates/updates.html", "/updates", "SYSTEM UPDATES"},
    {"services", "templates/services.html", "/services", "SERVICE MANAGER"},
    {"cron", "templates/cron.html", "/cron", "CRON JOBS"},
    {"scripts", "templates/scripts.html", "/scripts", "SCRIPTS"},
    {"about", "templates/about.html", "/about", "SYSTEM ABOUT"},
    {"jobs", "templates/jobs.html", "/jobs", "Jobs"},
    {"security", "templates/security.html", "/security", "Security"},
    {"fleet", "templates/fleet.html", "/fleet", "Fleet"},
    {"terminal", "templates/terminal.html", "/terminal", "Terminal"},
};

// The sidebar's entries, numbered from 1.
data sidebarEntries() {
  data entries{data::type::list};
  int number = 0;
  for (const auto &page : kPages) {
    if (page.path.empty()) continue;
    data entry;
    entry.set("Href", std::string(page.path));
    entry.set("Number", std::to_string(++number));
    entry.set("Label", std::string(page.label));
    entries.push_back(entry);
  }
  return entries;
}

constexpr std::string_view kLayoutFile = "templates/layout.html";

// The layout, parsed once: every page is rendered into it. A page's own
// template is parsed each time the page is rendered: the parsed form keeps a
// node of some 200 bytes for every run of text and every blank, about 40
// times the template's size (some 3 MiB for all pages), while parsing one
// adds one to three milliseconds to a page view.
std::unique_ptr<const mustache> layoutTemplate;

std::expected<std::unique_ptr<const mustache>, std::string> parseEmbedded(std::string_view file) {
  auto found = findEmbedded(file);
  if (!found)
    return std::unexpected(
        fmt::format("Failed to read embedded template {}: open {}: file does not exist", file, file));
  auto parsed = std::make_unique<mustache>(std::string(found->data));
  if (!parsed->is_valid())
    return std::unexpected(fmt::format("Failed to parse embedded template {}: {}", file, parsed->error_message()));
  return parsed;
}

data toMustache(const TemplateData &d) {
  data out;
  out.set("User", d.User);
  out.set("DefaultUser", d.DefaultUser);
  out.set("IsAuthenticated", d.IsAuthenticated ? data(data::type::bool_true) : data(data::type::bool_false));
  out.set("InitialPath", d.InitialPath);
  out.set("StaticVersion", std::string(kAssetsVersion));
  out.set("CspNonce", d.CspNonce);
  out.set("ImportMap", std::string(kImportMap));
  static const data sidebar = sidebarEntries();
  out.set("Sidebar", sidebar);
  return out;
}

// Renders a template into text; rendering a parsed template does not change it.
std::expected<std::string, std::string> renderTemplate(const mustache &tmpl, const data &ctx) {
  auto &writable = const_cast<mustache &>(tmpl);
  std::string text = writable.render(ctx);
  if (!tmpl.is_valid()) return std::unexpected(tmpl.error_message());
  return text;
}

}  // namespace

TemplateData getTemplateData(const Request &req) {
  TemplateData d;
  d.DefaultUser = appConfig.RealUser;
  if (auto session = requestSession(req)) {
    d.User = session->Username;
    d.IsAuthenticated = true;
  } else {
    d.User = appConfig.RealUser;
  }
  return d;
}

std::expected<void, std::string> loadPageTemplates() {
  auto layout = parseEmbedded(kLayoutFile);
  if (!layout) return std::unexpected(layout.error());
  layoutTemplate = std::move(*layout);
  // Each page's template is parsed once here, so that a broken one stops the start.
  for (const auto &page : kPages)
    if (auto content = parseEmbedded(page.file); !content) return std::unexpected(content.error());
  return {};
}

std::expected<std::string, std::string> renderPage(std::string_view page, const TemplateData &d) {
  auto it = std::find_if(std::begin(kPages), std::end(kPages), [&](const auto &p) { return p.name == page; });
  if (it == std::end(kPages)) return std::unexpected(fmt::format("no template set for page \"{}\"", page));
  auto parsed = parseEmbedded(it->file);
  if (!parsed) return std::unexpected(parsed.error());
  data ctx = toMustache(d);
  auto content = renderTemplate(**parsed, ctx);
  if (!content) return content;
  ctx.set("content", *content);
  return renderTemplate(*layoutTemplate, ctx);
}

std::string pageContentSecurityPolicy(std::string_view nonce) {
  return fmt::format(
      "default-src 'self'; script-src 'self' 'nonce-{}'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; worker-src 'self'; "
      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
      nonce);
}

void servePage(const Request &req, Response &res, const PageStyle &style) {
  servePage(req, res, style, getTemplateData(req));
}

void servePage(const Request &, Response &res, const PageStyle &style, const TemplateData &given) {
  auto start = std::chrono::steady_clock::now();
  // A fresh nonce per reply: a script injected into a page cannot know it.
  TemplateData d = given;
  if (d.CspNonce.empty()) d.CspNonce = generateRandomString(32);
  auto html = renderPage(style.page, d);
  if (!html) {
    if (style.onError == PageErrorStyle::Plain) {
      sayf("{} Template Error: {}\n", style.tag, html.error());
      replyText(res, 500, "Internal Server Error");
    } else {
      replyText(res, 500, "Template error: " + html.error());
    }
  } else {
    res.status = 200;
    res.setContent(std::move(*html), "text/html; charset=utf-8");
    res.setHeader("Content-Security-Policy", pageContentSecurityPolicy(d.CspNonce));
  }
  if (!style.renderLabel.empty())
    sayf("{} {}: {}\n", style.tag, style.renderLabel, formatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace vt
