// Server-rendered pages: the shared layout wrapped around each page's
// content template, both parsed once at start-up.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/http/http.h"

namespace vt {

struct TemplateData {
  std::string User;         // the session's user, else the start-up account
  std::string DefaultUser;  // always the start-up account
  bool IsAuthenticated = false;
  std::string InitialPath;  // the file manager's start folder; empty elsewhere
  Json Data;                // page data; empty for every page so far
  std::string CspNonce;     // the reply's script nonce ({{CspNonce}}); servePage draws one when empty
};

// The Content-Security-Policy of a page whose inline scripts carry `nonce`:
// scripts only from the panel itself or with the nonce (Monaco's loader and
// workers are files under /static/), styles from the panel and inline (the
// templates and Monaco set them), nothing may frame it.
std::string pageContentSecurityPolicy(std::string_view nonce);

TemplateData getTemplateData(const Request &req);

// Parses the layout and checks every page's template of the table (each is
// parsed again when its page is rendered); the error is the fatal start-up
// message.
std::expected<void, std::string> loadPageTemplates();

std::expected<std::string, std::string> renderPage(std::string_view page, const TemplateData &data);

// How a page handler reports a failed render.
enum class PageErrorStyle {
  Plain,   // prints "<tag> Template Error: <err>", replies 500 "Internal Server Error"
  Inline,  // replies 500 "Template error: <err>"
};

struct PageStyle {
  std::string_view page;  // its name in the page table
  std::string_view tag;   // "[Processes]"
  PageErrorStyle onError;
  std::string_view renderLabel;  // "Page Render" prints "<tag> Page Render: <time>"; empty prints nothing
};

void servePage(const Request &req, Response &res, const PageStyle &style);
void servePage(const Request &req, Response &res, const PageStyle &style, const TemplateData &data);

}  // namespace vt
