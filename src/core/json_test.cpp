/*
 * Pins the exact bytes of JSON replies and the rules for decoding request members, including which
 * inputs are errors and which merely count as absent.
 */
#include "core/json.h"

#include <gtest/gtest.h>

TEST(ToJsonText, EscapesMarkupAndRepairsUtf8) {
  struct Row {
    vt::Json in;
    std::string want;
  } rows[] = {
      {vt::Json{{"status", "ok"}, {"message", "<b>&</b>"}}, "{\"status\":\"ok\",\"message\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n"},
      {vt::Json("bad \xff byte"), "\"bad \xef\xbf\xbd byte\"\n"},
      {vt::Json("line\xe2\x80\xa8sep"), "\"line\\u2028sep\"\n"},
      {vt::Json("caf\xc3\xa9"), "\"caf\xc3\xa9\"\n"},
      {vt::Json(nullptr), "null\n"},
  };
  // The rows cover markup escapes, an invalid byte FF turned into EF BF BD (U+FFFD), the U+2028
  // escape, valid UTF-8 left alone, and a bare null.
  for (const auto &row : rows) EXPECT_EQ(vt::toJsonText(row.in), row.want);
}

TEST(ToJsonText, TablesComeOutInKeyOrder) {
  vt::JsonTable t{{"zeta", "1"}, {"alpha", "2"}};
  // Inserted as zeta, alpha; JsonTable sorts its keys, unlike Json, which keeps insertion order.
  EXPECT_EQ(vt::toJsonText(t), "{\"alpha\":\"2\",\"zeta\":\"1\"}\n");
}

TEST(RequestDecoding, MatchesKeysWithoutRegardToCase) {
  auto doc = vt::parseJsonObject(R"({"UserName": "ann", "PASSWORD": 5, "extra": true, "username": "bob"})");
  ASSERT_TRUE(doc);
  auto user = vt::memberString(*doc, "username");
  ASSERT_TRUE(user && *user);
  EXPECT_EQ(**user, "bob");  // the last matching key wins
  auto pass = vt::memberString(*doc, "password");
  EXPECT_FALSE(pass);  // a number where text belongs is an error
  EXPECT_NE(pass.error().find("password"), std::string::npos);
  auto missing = vt::memberInt(*doc, "pid");
  // An absent member is a success holding nothing, so the outer check passes and the inner one is
  // empty.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(RequestDecoding, RefusesWhatIsNotOneObject) {
  for (const char *body : {"", "   ", "[1]", "\"x\"", "{\"a\":", "{} trailing", "null"})
    EXPECT_FALSE(vt::parseJsonObject(body)) << body;
  // This is 2^64 - 1: it parses as an unsigned number, so the refusal comes from memberInt's range
  // check and not from the parser.
  auto big = vt::parseJsonObject(R"({"pid": 18446744073709551615})");
  ASSERT_TRUE(big);
  EXPECT_FALSE(vt::memberInt(*big, "pid"));
  auto fractional = vt::parseJsonObject(R"({"pid": 5.0})");
  EXPECT_FALSE(vt::memberInt(*fractional, "pid"));
}
