/*
 * Checks the pure helpers of the file manager, mostly with tables of inputs and expected results
 * run through one loop. Nothing here touches the file system, so the tests need no setup and do
 * not depend on each other. The mode tests also check that a word made by modeWord survives the
 * way back through chmodBits.
 */
#include "filemanager/model.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using namespace vt::modebits;

// Each file type the mapping knows appears once on its own or with a special bit. The special bits
// must leave their low octal places: 02775 on a folder comes out as kDir, kSetGid and 0775.
TEST(ModeWord, CarriesTypeAndSpecialFlagsInHighBits) {
  struct Row {
    mode_t mode;
    std::uint32_t word;
  } rows[] = {
      {S_IFREG | 0644, 0644},
      {S_IFDIR | 0755, kDir | 0755},
      {S_IFLNK | 0777, kSymlink | 0777},
      {S_IFCHR | 0666, kDevice | kCharDevice | 0666},
      {S_IFBLK | 0660, kDevice | 0660},
      {S_IFIFO | 0600, kNamedPipe | 0600},
      {S_IFSOCK | 0755, kSocket | 0755},
      {S_IFREG | S_ISUID | 0755, kSetUid | 0755},
      {S_IFDIR | S_ISGID | 02775, kDir | kSetGid | 0775},
      {S_IFDIR | S_ISVTX | 0777, kDir | kSticky | 0777},
  };
  // The stream is switched to octal so that a failing row shows its mode in the usual notation.
  for (const auto &r : rows) EXPECT_EQ(vt::modeWord(r.mode), r.word) << std::oct << r.mode;
}

// The row with all 32 bits set shows that the type flags and unused bits leave no trace: only the
// three special bits and 0777 remain.
TEST(ModeWord, ChmodTakesPermissionsAndSpecialFlagsOnly) {
  struct Row {
    std::uint32_t word;
    mode_t mode;
  } rows[] = {
      {0644, 0644},
      {2541, 0755},  // octal 4755 as a number: set-user-ID is bit 23, not 04000
      {kSetUid | 0755, S_ISUID | 0755},
      {kSetGid | kSticky | 0770, S_ISGID | S_ISVTX | 0770},
      {kDir | kSymlink | kDevice | 0700, 0700},
      {0, 0},
      {0xffffffffu, S_ISUID | S_ISGID | S_ISVTX | 0777},
  };
  for (const auto &r : rows) EXPECT_EQ(vt::chmodBits(r.word), r.mode) << r.word;
  // Both ways: what a listing reports, chmod sets again.
  EXPECT_EQ(vt::chmodBits(vt::modeWord(S_IFREG | S_ISUID | S_ISVTX | 0751)), S_ISUID | S_ISVTX | 0751);
}

// Builds items with just a name and a folder flag, the two fields the order depends on, and
// returns the names as sorted.
std::vector<std::string> sortedNames(std::vector<std::pair<std::string, bool>> entries) {
  std::vector<vt::FileItem> items;
  for (auto &[name, dir] : entries) {
    vt::FileItem item;
    item.name = name;
    item.is_dir = dir;
    items.push_back(item);
  }
  vt::sortListing(items);
  std::vector<std::string> names;
  for (const auto &i : items) names.push_back(i.name);
  return names;
}

TEST(SortListing, DirectoriesFirstThenNamesIgnoringCase) {
  EXPECT_EQ(sortedNames({{"b", false}, {"A", false}, {"z", true}, {"C", true}}),
            (std::vector<std::string>{"C", "z", "A", "b"}));
  // Names compare byte by byte after lowering: "." is 0x2E, "1" 0x31, "9" 0x39, "_" 0x5F and "z"
  // 0x7A. So "10" comes before "9", with no numeric order, and "_x" before "Zeta", which would be
  // the other way round if the capital Z (0x5A) were compared.
  EXPECT_EQ(sortedNames({{".hidden", false}, {"_x", false}, {"Zeta", false}, {"10", false}, {"9", false}}),
            (std::vector<std::string>{".hidden", "10", "9", "_x", "Zeta"}));
}

TEST(SortListing, LowersUnicodeNamesBeforeComparingBytes) {
  // "Éclair" lowers to "éclair" (0xC3 0xA9), after every ASCII letter; "Ωmega"
  // to "ωmega" (0xCF 0x89), after that; "ÄB" and "äa" meet as "äb" and "äa".
  EXPECT_EQ(sortedNames({{"Ωmega", false}, {"Éclair", false}, {"zebra", false}, {"ÄB", false}, {"äa", false}}),
            (std::vector<std::string>{"zebra", "äa", "ÄB", "Éclair", "Ωmega"}));
  // The same capital sigma lowers to two different letters, depending on whether it ends the word,
  // so the name has to be lowered as a whole and not letter by letter.
  EXPECT_EQ(vt::lowerName("ÀÉÎ ΣΑΣ"), "àéî σας");  // final sigma in context
  EXPECT_EQ(vt::lowerName("İ"), "i\xcc\x87");      // full mapping: i and a combining dot
  // The lone byte 0xFF is not valid UTF-8 and comes back as U+FFFD, three bytes long.
  EXPECT_EQ(vt::lowerName("a\xff"), "a\xef\xbf\xbd");
}

// Joining is purely lexical, so ".." removes the element before it: "/tmp/x/../.." shrinks to
// "/tmp/.." and then "/". At the root ".." has no effect, while a relative path keeps what it
// cannot resolve, as in "../up".
TEST(Paths, JoinAndCleanLikeTheSystemWould) {
  struct Row {
    const char *dir, *name, *joined;
  } rows[] = {
      {"/tmp", "a", "/tmp/a"},      {"/tmp/", "a//b/./c", "/tmp/a/b/c"},
      {"/tmp", "../etc", "/etc"},   {"/", "..", "/"},
      {"/tmp", "x/../..", "/"},     {"", "a", "a"},
      {"rel", "../../up", "../up"}, {"/tmp", "", "/tmp"},
      {"/tmp/x", "..", "/tmp"},     {"/a/b", "c/", "/a/b/c"},
  };
  for (const auto &r : rows) EXPECT_EQ(vt::joinPath(r.dir, r.name), r.joined) << r.dir << " + " << r.name;
  // The cleaner alone turns an empty path into ".", which is why joinPath handles two empty parts
  // itself.
  EXPECT_EQ(vt::cleanFilePath(""), ".");
  EXPECT_EQ(vt::lastElement("/x/y.txt"), "y.txt");
  EXPECT_EQ(vt::lastElement("../x/y.txt"), "y.txt");
  EXPECT_EQ(vt::lastElement("plain"), "plain");
  EXPECT_EQ(vt::parentFolder("/x/y.txt"), "/x");
  // The root and "." are the results at which makeDirs stops climbing.
  EXPECT_EQ(vt::parentFolder("/y.txt"), "/");
  EXPECT_EQ(vt::parentFolder("plain"), ".");
}

// The rows cover the plain form and each reason to leave it: a space, separators, quotes, control
// characters, bytes beyond ASCII, a percent sign and a backslash. A quote or backslash is escaped
// in the fallback and percent-encoded in the second form.
TEST(ContentDisposition, PlainNamesUnquotedOthersQuotedWithUtf8Form) {
  struct Row {
    const char *name, *header;
  } rows[] = {
      {"notes.txt", "attachment; filename=notes.txt"},
      {"backup-2026_12.tar.gz", "attachment; filename=backup-2026_12.tar.gz"},
      {"my file.txt", "attachment; filename=\"my file.txt\"; filename*=UTF-8''my%20file.txt"},
      {"a;b=c.txt", "attachment; filename=\"a;b=c.txt\"; filename*=UTF-8''a%3Bb%3Dc.txt"},
      {"say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"line\r\nX-Evil: 1", "attachment; filename=\"line__X-Evil: 1\"; filename*=UTF-8''line%0D%0AX-Evil%3A%201"},
      {"résumé.pdf", "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"100%.txt", "attachment; filename=\"100%.txt\"; filename*=UTF-8''100%25.txt"},
      {"back\\slash", "attachment; filename=\"back\\\\slash\"; filename*=UTF-8''back%5Cslash"},
  };
  for (const auto &r : rows) {
    auto header = vt::contentDisposition(r.name);
    EXPECT_EQ(header, r.header);
    // A line break would end the header early and let the rest of the name pass as another header.
    EXPECT_EQ(header.find_first_of("\r\n"), std::string::npos);
  }
}

TEST(PathError, ReadsLikeTheSystemsOwnText) {
  EXPECT_EQ(vt::pathError("open", "/nope", ENOENT), "open /nope: no such file or directory");
  // This is the text removeAll gives for a path ending in "/.".
  EXPECT_EQ(vt::pathError("RemoveAll", "x/.", EINVAL), "RemoveAll x/.: invalid argument");
  // The core's replacement errors are brought to the same words.
  EXPECT_EQ(vt::systemText("write /a: b: No space left on device"), "write /a: b: no space left on device");
  // Already in lower case, so the text must come back unchanged.
  EXPECT_EQ(vt::systemText("open /x: not a regular file"), "open /x: not a regular file");
  // Two capitals in a row mark an abbreviation, which stays as it is.
  EXPECT_EQ(vt::systemText("chmod /x: EOF"), "chmod /x: EOF");
}

}  // namespace
