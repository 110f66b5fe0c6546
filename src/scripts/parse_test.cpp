/*
 * Checks the script catalogue's text handling without touching a folder: metadata and run requests
 * going in, reply JSON coming out, and the rule for script ids. Wrong input is tested as closely
 * as good input, since one wrong type must reject a whole file. Results are asserted before they
 * are dereferenced, so a failed parse ends the test with its message.
 */
#include "scripts/parse.h"

#include <cmath>

#include <gtest/gtest.h>

TEST(ParseScriptMetadata, ReadsFieldsWithoutRegardToCase) {
  // Mixes letter cases, an unknown key, a null field and a null list item, all of which must be
  // accepted together.
  auto m = vt::parseScriptMetadata(R"({
    "NAME": "Backup", "Description": "Copies things", "version": "1.2", "aUTHOR": "ops", "extra": 5,
    "parameters": [
      {"name": "TARGET", "type": "select", "label": "Target", "options": ["local", "s3"]},
      {"Name": "DRY", "Type": "boolean", "Default": "true", "Label": null},
      null
    ]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->Name, "Backup");
  EXPECT_EQ(m->Description, "Copies things");
  EXPECT_EQ(m->Version, "1.2");
  EXPECT_EQ(m->Author, "ops");
  // The null item is counted, which is why three are expected; the size is asserted because the
  // lines below index the list.
  ASSERT_EQ(m->Parameters.size(), 3u);
  EXPECT_EQ(m->Parameters[0].Options, (std::vector<std::string>{"local", "s3"}));
  EXPECT_EQ(m->Parameters[1].Name, "DRY");
  EXPECT_EQ(m->Parameters[1].Default, "true");
  EXPECT_EQ(m->Parameters[1].Label, "");
  EXPECT_EQ(m->Parameters[2].Name, "");
}

TEST(ParseScriptMetadata, AValueOfTheWrongTypeSpoilsTheWholeFile) {
  struct Row {
    // The expected error is a fragment, so the rest of the library's wording may change without
    // breaking a row.
    const char *name, *text, *error;  // error: part of the message; nullptr: valid
  } rows[] = {
      {"numeric default", R"({"name":"x","parameters":[{"name":"P","default":8080}]})",
       "into field \"parameters.default\""},
      {"numeric version", R"({"version": 1.0})", "number into field \"version\""},
      {"boolean name", R"({"name": true})", "boolean into field \"name\""},
      {"parameters as an object", R"({"parameters": {}})", "object into field \"parameters\""},
      {"a parameter as text", R"({"parameters": ["P"]})", "string into field \"parameters\""},
      {"an option as a number", R"({"parameters": [{"options": ["a", 2]}]})",
       "number into field \"parameters.options\""},
      {"an array", "[]", "cannot decode array"},
      {"not JSON", "{name: 1}", "parse error at line 1, column 3"},
      {"cut short", R"({"name": "x")", "parse error"},
      {"empty file", "", "parse error"},
      {"trailing text", R"({"name": "x"} x)", "parse error"},
      {"null fields", R"({"name": null, "parameters": null, "options": null})", nullptr},
      {"null file", "null", nullptr},
      {"empty object", "{}", nullptr},
  };
  // In "{name: 1}" the parser takes the n for the start of null and fails on the a, the third
  // character, hence column 3. The "null fields" row also has a top-level "options", which is an
  // unknown key there and is ignored.
  for (const auto &row : rows) {
    auto m = vt::parseScriptMetadata(row.text);
    if (!row.error) {
      // The message is built only when the check fails, so error() is not called on a valid
      // result.
      EXPECT_TRUE(m) << row.name << ": " << m.error();
      continue;
    }
    ASSERT_FALSE(m) << row.name;
    EXPECT_NE(m.error().find(row.error), std::string::npos) << row.name << ": " << m.error();
    // The library's own tag must have been cut from the front of syntax errors.
    EXPECT_EQ(m.error().find("[json.exception"), std::string::npos) << row.name;
  }
}

TEST(ScriptInfoJson, LeavesEmptyParametersAndOptionsOut) {
  vt::ScriptInfo plain{"hello", {"Hello", "Says hello", "1.0", "me", {}}, "/opt/vantorel/scripts/hello/main.sh"};
  // Compares the exact text, which fixes the order of the keys and the newline that toJsonText
  // adds. There is no "parameters" key at all, not an empty list.
  EXPECT_EQ(vt::toJsonText(vt::toJson(plain)),
            R"({"id":"hello","metadata":{"name":"Hello","description":"Says hello","version":"1.0","author":"me"},)"
            R"("script_path":"/opt/vantorel/scripts/hello/main.sh"})"
            "\n");
  vt::ScriptInfo withParams = plain;
  withParams.Metadata.Parameters = {{"A", "select", "Pick <one>", "", {"x", "y"}}, {"B", "text", "", "", {}}};
  // The first parameter has options and the second has none, so both forms appear in one list.
  // dump() adds no newline.
  EXPECT_EQ(vt::toJson(withParams)["metadata"]["parameters"].dump(),
            R"([{"name":"A","type":"select","label":"Pick <one>","default":"","options":["x","y"]},)"
            R"({"name":"B","type":"text","label":"","default":""}])");
}

TEST(IsValidScriptId, OnlyTheNameOfADirectSubfolder) {
  struct Row {
    // A std::string with an explicit length of 3 carries the NUL in "a\0b"; a plain pointer would
    // test just "a", which is valid.
    std::string id;
    bool valid;
  } rows[] = {
      {"backup", true}, {"my script", true}, {"...", true}, {".hidden", true},
      {"", false},      {".", false},        {"..", false}, {"a/b", false},
      {"/etc", false},  {"../x", false},     {"x/", false}, {std::string("a\0b", 3), false},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::isValidScriptId(row.id), row.valid) << row.id;
}

TEST(ParseScriptExecuteRequest, DecodesIdAndParameters) {
  auto r = vt::parseScriptExecuteRequest(R"({"ID": "hello", "Parameters": {"PORT": "8080", "N": 2}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ID, "hello");
  ASSERT_TRUE(r->Parameters);
  EXPECT_EQ(r->Parameters->size(), 2u);

  auto none = vt::parseScriptExecuteRequest(R"({"id": "hello", "parameters": null})");
  ASSERT_TRUE(none);
  // Null and {} must stay apart: null leaves no Parameters, while {} below gives an empty object
  // that is present.
  EXPECT_FALSE(none->Parameters);
  auto empty = vt::parseScriptExecuteRequest(R"({"id": "hello", "parameters": {}})");
  ASSERT_TRUE(empty && empty->Parameters);

  // "-0" keeps its sign, in a value and inside a list, but not inside a text.
  auto zero = vt::parseScriptExecuteRequest(R"({"id":"-0","parameters":{"Z":-0,"L":[-0,-0.5,-0e1],"T":"-0 \"-0"}})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_TRUE((*zero->Parameters)["Z"].is_number_float());
  // signbit is needed because -0.0 == 0.0 is true, so a plain comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit((*zero->Parameters)["Z"].get<double>()));
  // Only the first item is rewritten before parsing; -0.5 and -0e1 already read as floating point
  // and keep their sign unaided.
  EXPECT_EQ((*zero->Parameters)["L"].dump(), "[-0.0,-0.5,-0.0]");
  // The escaped quote inside the text must not end it early, or the second -0 would be rewritten
  // as a number.
  EXPECT_EQ((*zero->Parameters)["T"], "-0 \"-0");
  EXPECT_EQ(zero->ID, "-0");

  // Covers text that does not parse, a body that is not an object, and members of the wrong type;
  // the wording of the errors is left open.
  for (const char *bad : {"", "not json", "[]", R"({"id": 5})", R"({"id": "x", "parameters": []})",
                          R"({"id": "x", "parameters": "A=1"})"}) {
    EXPECT_FALSE(vt::parseScriptExecuteRequest(bad)) << bad;
  }
}
