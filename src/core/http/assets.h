// The compiled-in file tree: templates/ and static/, packed at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Hash of the whole packed tree (12 hex digits); changes whenever any file does.
// Pages put it on every /static/ URL as "?v=...".
extern const std::string_view kAssetsVersion;

// The pages' import map (JSON): every module directly under static/ with its
// "?v=..." URL.
extern const std::string_view kImportMap;

struct EmbeddedFile {
  std::string_view data;    // the file as written
  std::string_view gzip;    // empty when no smaller variant was made
  std::string_view brotli;  // likewise
};

// Looks up a file by its path in the tree ("static/sse.js", "templates/layout.html").
std::optional<EmbeddedFile> findEmbedded(std::string_view path);

// True when some file lies below the folder path ("static/vs", without slash).
bool isEmbeddedFolder(std::string_view folder);

// Names (files, and folders with a trailing "/") directly inside a folder, in name order.
std::vector<std::string> listEmbeddedFolder(std::string_view folder);

namespace assets_detail {
struct IndexRow {
  const char *name;
  std::size_t offset, size, gzOffset, gzSize, brOffset, brSize;
};
extern const unsigned char *const blob;
extern const IndexRow rows[];
extern const std::size_t rowCount;
}  // namespace assets_detail

}  // namespace vt
