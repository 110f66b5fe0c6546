/*
 * Converts and formats values for the file manager without touching the file system: mode words,
 * listing order, joined paths, the download header and error texts. modeWord and chmodBits are
 * opposite directions of one mapping, so a listed mode can be sent back to chmod. The functions
 * keep no state and can be used in any order.
 */
#include "filemanager/model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vt {

std::uint32_t modeWord(mode_t mode) {
  using namespace modebits;
  std::uint32_t word = mode & 0777;
  if (mode & S_ISVTX) word |= kSticky;
  if (mode & S_ISGID) word |= kSetGid;
  if (mode & S_ISUID) word |= kSetUid;
  switch (mode & S_IFMT) {
    case S_IFDIR: word |= kDir; break;
    case S_IFLNK: word |= kSymlink; break;
    case S_IFBLK: word |= kDevice; break;
    // Character devices carry both flags, so testing kDevice alone finds block and character
    // devices.
    case S_IFCHR: word |= kDevice | kCharDevice; break;
    case S_IFIFO: word |= kNamedPipe; break;
    case S_IFSOCK: word |= kSocket; break;
    // A regular file gets no type flag: its word is just permissions and special flags.
    default: break;
  }
  return word;
}

mode_t chmodBits(std::uint32_t word) {
  using namespace modebits;
  // Bits 9 to 11 are dropped, so 04755 as a plain number gives 0755; set-user-ID has to come as
  // bit 23.
  mode_t mode = word & 0777;
  if (word & kSetUid) mode |= S_ISUID;
  if (word & kSetGid) mode |= S_ISGID;
  if (word & kSticky) mode |= S_ISVTX;
  return mode;
}

std::string lowerName(std::string_view name) {
  // Most names are ASCII, whose lower case needs no tables.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char &c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  // The root locale keeps the result independent of the server's language; Turkish rules, for one,
  // lower "I" differently.
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Lowered names are computed once per item, not in every comparison, and the sort moves these
// small keys with an index back to the item. Names that differ only in case have equal keys, and
// their relative order is not fixed.
void sortListing(std::vector<FileItem> &items) {
  struct Keyed {
    bool dir;
    std::string key;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.push_back({items[i].is_dir, lowerName(items[i].name), i});
  std::sort(keys.begin(), keys.end(), [](const Keyed &a, const Keyed &b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;  // std::string compares as unsigned bytes
  });
  std::vector<FileItem> sorted;
  sorted.reserve(items.size());
  // Each index occurs exactly once, so no item is moved from twice.
  for (const auto &k : keys) sorted.push_back(std::move(items[k.index]));
  items = std::move(sorted);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // Two empty parts stay empty, where cleaning an empty path would give ".".
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanFilePath(name);
  if (name.empty()) return cleanFilePath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanFilePath(joined);
}

namespace {

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so one range test
  // covers both: "A" is 0x41 and becomes 0x61.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL, so zero has to be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

std::string contentDisposition(std::string_view name) {
  // "%" is left out: some browsers would decode "%41" in an unquoted name.
  auto plain = [](char c) { return c != '%' && tokenChar(static_cast<unsigned char>(c)); };
  // An empty name takes the quoted form, since an unquoted value needs at least one character.
  if (!name.empty() && std::all_of(name.begin(), name.end(), plain)) return "attachment; filename=" + std::string(name);
  // Both forms are built byte by byte in one pass, so "é" becomes "__" in the fallback and
  // "%C3%A9" in the encoded name.
  std::string fallback, encoded;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // The quoted form carries printable ASCII only; anything else is "_".
    if (c < 0x20 || c >= 0x7f) fallback += '_';
    else if (c == '"' || c == '\\') fallback += {'\\', ch};
    else fallback += ch;
    // RFC 8187 attr-char: ALPHA / DIGIT / "!#$&+-.^_`|~"
    if (tokenChar(c) && c != '%' && c != '\'' && c != '*') encoded += ch;
    else encoded += fmt::format("%{:02X}", c);
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

std::string pathError(std::string_view op, std::string_view path, int error) {
  std::string text = std::strerror(error);
  // A second capital marks an abbreviation, which keeps its case: "No such file" is lowered, "EOF"
  // is not.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return fmt::format("{} {}: {}", op, path, text);
}

std::string systemText(std::string_view error) {
  std::string text(error);
  // The last separator is used because the path itself may contain ": ".
  auto at = text.rfind(": ");
  if (at == std::string::npos) return text;
  at += 2;
  // Past the end this is false, so a text ending in ": " is left unchanged.
  auto upper = [&](std::size_t i) { return i < text.size() && text[i] >= 'A' && text[i] <= 'Z'; };
  if (upper(at) && !upper(at + 1)) text[at] = static_cast<char>(text[at] - 'A' + 'a');
  return text;
}

}  // namespace vt
