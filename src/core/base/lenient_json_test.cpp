/*
 * Decodes one body per row into a fresh record and compares all three fields. Because
 * decodeLeniently reports nothing, the record is the only evidence of what was taken, skipped or
 * never reached.
 */
#include "core/base/lenient_json.h"

#include <gtest/gtest.h>

TEST(DecodeLeniently, FillsEachFieldOnlyWithAValueOfItsType) {
  // The defaults "unset" and -1 differ from an empty string and 0, so a field that was wrongly
  // cleared shows up as a change.
  struct Record {
    std::string text = "unset";
    long long number = -1;
    bool flag = false;
  };
  struct Case {
    const char *name;
    std::string body;
    Record want;
  };
  // In the last two rows the outer object is itself one level: 63 arrays reach depth 64, which is
  // allowed, and flag is still read; 64 arrays reach 65, which ends decoding after number is set
  // but before flag.
  const Case cases[] = {
      {"all three", R"({"text":"a","number":7,"flag":true})", {"a", 7, true}},
      {"each wrong type skipped", R"({"text":1,"number":"7","flag":"yes"})", {}},
      {"largest integer", R"({"number":9223372036854775807})", {"unset", 9223372036854775807LL, false}},
      {"above the integer range", R"({"number":9223372036854775808})", {}},
      {"smallest integer", R"({"number":-9223372036854775808})", {"unset", -9223372036854775807LL - 1, false}},
      {"nested values skipped whole", R"({"text":{"text":"b"},"number":[7],"flag":true})", {"unset", -1, true}},
      {"top-level string", R"("text")", {}},
      {"top-level number", "7", {}},
      {"leading white space", " \n\t{\"flag\":true}", {"unset", -1, true}},
      {"escapes in keys and values", R"({"te\u0078t":"\u00e9\n"})", {"\xc3\xa9\n", -1, false}},
      {"invalid UTF-8 stops there", "{\"number\":3,\"text\":\"\xff\",\"flag\":true}", {"unset", 3, false}},
      {"nesting up to the limit skipped",
       "{\"number\":3,\"x\":" + std::string(63, '[') + std::string(63, ']') + ",\"flag\":true}",
       {"unset", 3, true}},
      {"nesting past the limit stops there",
       "{\"number\":3,\"x\":" + std::string(64, '[') + std::string(64, ']') + ",\"flag\":true}",
       {"unset", 3, false}},
  };
  for (const auto &c : cases) {
    Record r;
    vt::decodeLeniently(c.body, {{"text", &r.text}, {"number", &r.number}, {"flag", &r.flag}});
    EXPECT_EQ(r.text, c.want.text) << c.name;
    EXPECT_EQ(r.number, c.want.number) << c.name;
    EXPECT_EQ(r.flag, c.want.flag) << c.name;
  }
}
