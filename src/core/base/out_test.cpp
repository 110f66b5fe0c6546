/*
 * Checks row by row that escapeControls turns control characters into visible escapes and leaves
 * other text as it is.
 */
#include "core/base/out.h"

#include <gtest/gtest.h>

TEST(EscapeControls, WritesControlCharactersAsEscapes) {
  using namespace std::string_literals;
  // The s suffix keeps a literal's full length, so the NUL in "nul\0byte" does not end the text.
  struct Row {
    std::string in, want;
  } rows[] = {
      {"alice", "alice"},
      {"", ""},
      {"x\n[Auth] forged line", "x\\n[Auth] forged line"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J\x7f"s, "\\x1b[2J\\x7f"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"\x01\x1f", "\\x01\\x1f"},
      // Printable text, backslashes and UTF-8 (also invalid) pass unchanged.
      {"C:\\dir caf\xc3\xa9 \xff", "C:\\dir caf\xc3\xa9 \xff"},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::escapeControls(row.in), row.want) << row.in;
}
