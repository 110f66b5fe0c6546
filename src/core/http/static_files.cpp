/*
 * Answers requests under /static/ from files compiled into the program. handleStatic turns the
 * path into an embedded name and replies with the file, a redirect that adds or drops a trailing
 * slash, a folder listing or a 404. For a file, chooseEncoding picks the plain or a compressed
 * form, contentTypeFor names the type, and serveContent gets both with an entity tag. The type map
 * and the tags are built once, on first use.
 */
#include "core/http/static_files.h"

#include <strings.h>

#include <cctype>
#include <map>
#include <string>

#include <fmt/core.h>

#include "core/http/assets.h"
#include "core/http/content.h"

namespace vt {
namespace {

constexpr std::string_view kPrefix = "/static/";
constexpr std::string_view kCacheControl = "public, max-age=31536000";

bool validUtf8Text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    // The lead byte's top bits tell how many continuation bytes follow: 0xC3 >> 5 is 6, so one;
    // 0xE2 >> 4 is 14, so two; 0xF0 >> 3 is 30, so three. A stray continuation byte such as 0x80
    // fits none and gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += 1 + extra;
  }
  return true;
}

// Works in a single pass, so the & of an entity just added is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Quality of a coding in an Accept-Encoding header: -1 when not named at all.
double codingQuality(std::string_view header, std::string_view coding) {
  double best = -1;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // The last item has no comma; npos + 1 would wrap to 0 and keep the whole header, so the loop
    // would never end.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    if (name.size() != coding.size() || strncasecmp(name.data(), coding.data(), coding.size()) != 0) continue;
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = item.substr(semi + 1);
      auto qpos = param.find("q=");
      // atof needs a terminated string, hence the copy. Text that is no number yields 0, which
      // chooseEncoding takes as a refusal.
      if (qpos != std::string_view::npos) q = std::atof(std::string(param.substr(qpos + 2)).c_str());
    }
    best = std::max(best, q);
  }
  return best;
}

void notFound(Response &res) { replyText(res, 404, "404 page not found"); }

// The links are bare names, which resolve inside the folder only when the page's URL ends in a
// slash; handleStatic redirects first when it does not.
void serveListing(Response &res, std::string_view folder) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto &name : listEmbeddedFolder(folder)) {
    std::string escaped = htmlEscape(name);
    body += "<a href=\"" + escaped + "\">" + escaped + "</a>\n";
  }
  body += "</pre>\n";
  res.status = 200;
  res.setContent(body, "text/html; charset=utf-8");
}

}  // namespace

std::string contentTypeFor(std::string_view name, std::string_view content) {
  static const std::map<std::string, std::string, std::less<>> byExtension = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // The dot must come after the last slash: in "static/v1.2/readme" it belongs to the folder, so
  // the content decides instead.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = byExtension.find(ext); it != byExtension.end()) return it->second;
  }
  return validUtf8Text(content.substr(0, 512)) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

Encoding chooseEncoding(std::string_view acceptEncoding, bool haveGzip, bool haveBrotli) {
  double br = haveBrotli ? codingQuality(acceptEncoding, "br") : -1;
  double gz = haveGzip ? codingQuality(acceptEncoding, "gzip") : -1;
  // A tie goes to Brotli: "gzip, br" scores 1 and 1. With "br;q=0.5, gzip" gzip wins, and
  // "gzip;q=0" leaves the plain bytes. A variant that is not available scores -1, like one not
  // named.
  if (br > 0 && br >= gz) return Encoding::Brotli;
  if (gz > 0) return Encoding::Gzip;
  return Encoding::Identity;
}

void handleStatic(const Request &req, Response &res, const Body &) {
  res.setHeader("Cache-Control", kCacheControl);
  std::string_view path = req.path;
  if (!path.starts_with(kPrefix)) return notFound(res);
  std::string_view rel = path.substr(kPrefix.size());
  bool trailingSlash = rel.empty() || rel.ends_with('/');
  std::string name = "static/" + std::string(rel);
  // "/static/css" and "/static/css/" both become "static/css", and "/static/" becomes "static";
  // trailingSlash keeps the difference.
  if (trailingSlash) name.pop_back();

  if (auto file = findEmbedded(name)) {
    if (trailingSlash) {  // a file asked for as a folder
      auto base = name.substr(name.rfind('/') + 1);
      return redirect(res, 301, "../" + base);
    }
    std::string_view body = file->data;
    bool variants = !file->gzip.empty() || !file->brotli.empty();
    // A byte range always refers to the file as written.
    Encoding enc = req.hasHeader("Range")
                       ? Encoding::Identity
                       : chooseEncoding(req.header("Accept-Encoding"), !file->gzip.empty(), !file->brotli.empty());
    if (enc == Encoding::Brotli) {
      body = file->brotli;
      res.setHeader("Content-Encoding", "br");
    } else if (enc == Encoding::Gzip) {
      body = file->gzip;
      res.setHeader("Content-Encoding", "gzip");
    }
    // Sent with the plain bytes too, since a cache must know that another Accept-Encoding could
    // have brought a different body.
    if (variants) res.setHeader("Vary", "Accept-Encoding");
    // The files change only with the build, so the build's hash tags them
    // (one tag per encoding, as the bytes differ).
    static const std::string tags[] = {fmt::format("\"{}\"", kAssetsVersion), fmt::format("\"{}-gz\"", kAssetsVersion),
                                       fmt::format("\"{}-br\"", kAssetsVersion)};
    // tags is indexed by the enum's value, so its order must stay Identity, Gzip, Brotli. The type
    // is taken from file->data because compressed bytes would not pass as text.
    return serveContent(req, res, body, {contentTypeFor(name, file->data), tags[static_cast<int>(enc)], std::nullopt});
  }
  if (isEmbeddedFolder(name)) {
    // "/static/css" is sent to "css/", which the browser resolves to "/static/css/".
    if (!trailingSlash) return redirect(res, 301, std::string(name.substr(name.rfind('/') + 1)) + "/");
    return serveListing(res, name);
  }
  notFound(res);
}

}  // namespace vt
