#include "core/base/json.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

TEST(ToJsonText, EscapesMarkupAndRepairsUtf8) {
  struct Row {
    vt::Json in;
    std::string want;
  } rows[] = {
      {vt::Json{{"status", "ok"}, {"message", "<b>&</b>"}},
       "{\"status\":\"ok\",\"message\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n"},
      {vt::Json("bad \xff byte"), "\"bad \xef\xbf\xbd byte\"\n"},
      {vt::Json("line\xe2\x80\xa8sep"), "\"line\\u2028sep\"\n"},
      {vt::Json("caf\xc3\xa9"), "\"caf\xc3\xa9\"\n"},
      {vt::Json(nullptr), "null\n"},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::toJsonText(row.in), row.want);
}

TEST(ToJsonText, TablesComeOutInKeyOrder) {
  vt::JsonTable t{{"zeta", "1"}, {"alpha", "2"}};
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
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(RequestDecoding, WhichOfSeveralMatchingKeysWins) {
  struct Row {
    const char *body;
    std::optional<std::string> want;  // nullopt: the winner is null, or absent
  } rows[] = {
      {R"({"Name": "ann", "name": "bob"})", "bob"},
      {R"({"name": "bob", "NAME": "ann"})", "ann"},
      {R"({"name": "a", "name": "b"})", "b"},
      // A repeated key keeps the place where it first appeared.
      {R"({"Name": "a", "name": "b", "Name": "c"})", "b"},
      {R"({"name": "a", "NAME": "b", "name": "c"})", "b"},
      {R"({"NAME": "x", "name": null})", std::nullopt},
      {R"({"name": null, "NAME": "x"})", "x"},
      {R"({"other": {"name": "nested"}})", std::nullopt},
  };
  for (const auto &row : rows) {
    auto doc = vt::parseJsonObject(row.body);
    ASSERT_TRUE(doc) << row.body;
    auto got = vt::memberString(*doc, "name");
    ASSERT_TRUE(got) << row.body;
    EXPECT_EQ(*got, row.want) << row.body;
  }
  // The winner decides the type too: a wrong type after the right one is an error.
  EXPECT_FALSE(vt::memberString(*vt::parseJsonObject(R"({"name": "x", "NAME": 5})"), "name"));
}

TEST(ParseJson, BuildsWhatTheLibraryParserBuilds) {
  for (const char *text : {
           R"({"a": 1, "A": 2, "a": 3, "b": {"x": [1, {"y": null}], "x": {"z": true}}})",
           R"([{"k": 1, "k": 2}, [], {}, "s", -1, 18446744073709551615, 1.5e300, false])",
           R"({"a": {"deep": 1}, "a": [2]})",
           "\xef\xbb\xbf {\"bom\": 1}",
           "  \"top\"  ",
           R"({"a": 1,})",
           R"({"a" 1})",
           R"({"a": 1} {"b": 2})",
           "",
       }) {
    vt::Json want = vt::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    vt::Json got = vt::parseJson(text);
    EXPECT_EQ(got.is_discarded(), want.is_discarded()) << text;
    if (!want.is_discarded()) {
      EXPECT_EQ(got.dump(), want.dump()) << text;
    }
  }
}

TEST(ParseJson, AnOutOfRangeNumberIsRefusedOrDiscarded) {
  const char *text = R"({"port": 1e400, "list": [-1e999, 2, 1e400], "name": "x", "n": 7})";
  EXPECT_TRUE(vt::parseJson(text).is_discarded());
  EXPECT_FALSE(vt::parseJsonObject(text));  // a request body with one is refused whole

  vt::Json doc = vt::parseJson(text, vt::NumberOverflow::Discard);
  ASSERT_TRUE(doc.is_object()) << doc.dump();
  EXPECT_TRUE(doc["port"].is_discarded());
  ASSERT_EQ(doc["list"].size(), 3u);
  EXPECT_TRUE(doc["list"][0].is_discarded());
  EXPECT_EQ(doc["list"][1], 2);
  EXPECT_TRUE(doc["list"][2].is_discarded());
  EXPECT_EQ(doc["name"], "x");
  EXPECT_EQ(doc["n"], 7);
  EXPECT_FALSE(vt::memberInt(doc, "port"));  // a discarded member has no type
  // Text that is broken elsewhere still fails.
  EXPECT_TRUE(vt::parseJson(R"({"a": 1e400, "b": })", vt::NumberOverflow::Discard).is_discarded());
  EXPECT_TRUE(vt::parseJson("1e400", vt::NumberOverflow::Discard).is_discarded());
}

TEST(RequestDecoding, ABodyWithManyKeysIsDecoded) {
  // 120,000 members: nlohmann's own builder needs minutes for this; see bench/json.
  std::string body = "{";
  for (int i = 0; i < 120000; ++i) body += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  body += R"("K5": "again", "Action": "kill"})";
  auto doc = vt::parseJsonObject(body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 120002u);
  EXPECT_EQ(**vt::memberString(*doc, "action"), "kill");
  EXPECT_EQ(**vt::memberInt(*doc, "k119999"), 119999);
  EXPECT_FALSE(vt::memberInt(*doc, "k5"));  // the later "K5" wins: a string
}

TEST(RequestDecoding, RefusesWhatIsNotOneObject) {
  for (const char *body : {"", "   ", "[1]", "\"x\"", "{\"a\":", "{} trailing", "null"})
    EXPECT_FALSE(vt::parseJsonObject(body)) << body;
  auto big = vt::parseJsonObject(R"({"pid": 18446744073709551615})");
  ASSERT_TRUE(big);
  EXPECT_FALSE(vt::memberInt(*big, "pid"));
  auto fractional = vt::parseJsonObject(R"({"pid": 5.0})");
  EXPECT_FALSE(vt::memberInt(*fractional, "pid"));
}

// Nesting is bounded in the one decoder request bodies go through: deep
// enough for any real request, refused long before it costs memory or stack.
TEST(RequestDecoding, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text = R"({"a":)";
    for (std::size_t i = 1; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 1; i < levels; ++i) text += close;
    return text + "}";
  };
  struct Case {
    std::size_t levels;
    std::string_view open, close;
    bool parses;
  } cases[] = {
      {vt::kMaxJsonDepth, "[", "]", true},
      {vt::kMaxJsonDepth, R"({"b":)", "}", true},
      {vt::kMaxJsonDepth + 1, "[", "]", false},
      {vt::kMaxJsonDepth + 1, R"({"b":)", "}", false},
      {100000, "[", "]", false},
      {100000, R"({"b":)", "}", false},
  };
  for (const auto &c : cases) {
    std::string text = nested(c.levels, c.open, c.close);
    auto doc = vt::parseJsonObject(text);
    EXPECT_EQ(doc.has_value(), c.parses) << c.levels << " levels of " << c.open;
    if (!c.parses) {
      EXPECT_EQ(doc.error(), "JSON nested too deeply");
      EXPECT_TRUE(vt::parseJson(text).is_discarded());
    }
  }
  // Broken text stays a syntax error, however it nests.
  EXPECT_EQ(vt::parseJsonObject("{\"a\":[[[").error(), "invalid JSON in request body");
}
