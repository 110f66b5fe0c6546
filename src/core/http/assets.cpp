/*
 * Answers path and folder lookups from the sorted index of compiled-in files. A binary search
 * finds the first row not below a name; the exact lookup tests that row for equality, while the
 * folder calls test it, or walk on from it, for a shared prefix. Results for files are views into
 * the one blob, so no file bytes are copied here.
 */
#include "core/http/assets.h"

#include <algorithm>
#include <span>

namespace vt {
namespace {

using assets_detail::IndexRow;

std::span<const IndexRow> allRows() { return {assets_detail::rows, assets_detail::rowCount}; }

std::string_view slice(std::size_t offset, std::size_t size) {
  return {reinterpret_cast<const char *>(assets_detail::blob) + offset, size};
}

// Rows are sorted by name, so everything below a folder is one contiguous run.
auto firstAtOrAfter(std::string_view name) {
  auto rows = allRows();
  return std::lower_bound(rows.begin(), rows.end(), name,
                          [](const IndexRow &row, std::string_view n) { return std::string_view(row.name) < n; });
}

}  // namespace

std::optional<EmbeddedFile> findEmbedded(std::string_view path) {
  auto it = firstAtOrAfter(path);
  if (it == allRows().end() || std::string_view(it->name) != path) return std::nullopt;
  return EmbeddedFile{slice(it->offset, it->size), slice(it->gzOffset, it->gzSize), slice(it->brOffset, it->brSize)};
}

bool isEmbeddedFolder(std::string_view folder) {
  // The slash keeps "static/vs" from matching a sibling such as "static/vsx.js".
  std::string prefix = std::string(folder) + "/";
  auto it = firstAtOrAfter(prefix);
  return it != allRows().end() && std::string_view(it->name).starts_with(prefix);
}

std::vector<std::string> listEmbeddedFolder(std::string_view folder) {
  std::string prefix = std::string(folder) + "/";
  std::vector<std::string> names;
  for (auto it = firstAtOrAfter(prefix); it != allRows().end(); ++it) {
    std::string_view rest(it->name);
    if (!rest.starts_with(prefix)) break;
    rest.remove_prefix(prefix.size());
    auto slash = rest.find('/');
    // A name deeper down is cut after its first slash: under "static", "vs/a/b.js" is listed as
    // "vs/".
    std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (names.empty() || names.back() != entry) names.push_back(std::move(entry));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace vt
