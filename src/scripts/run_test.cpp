/*
 * Checks the text, environment, refusal and splitting rules of a script run, mostly with tables
 * whose rows pair an input with the exact expected result. No process is started; the returned
 * strings are compared whole. split gathers what splitOutput sends into a vector, so order and
 * count are checked too. A failing table row prints its input and the loop goes on, except where
 * an ASSERT ends the test.
 */
#include "scripts/run.h"

#include <gtest/gtest.h>

#include "scripts/parse.h"

namespace {

std::vector<std::string> split(std::string_view chunk, std::string_view prefix = "") {
  std::vector<std::string> lines;
  vt::splitOutput(chunk, prefix, [&](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

}  // namespace

// The rows sit on both sides of the notation limits: 100000 has exponent 5 and stays plain,
// 1000000 has 6 and becomes "1e+06". The spelling in the JSON is not kept, so "0.00001" changes
// form too.
TEST(EnvNumberText, ShortestRoundTripInTheNotationScriptsExpect) {
  struct Row {
    const char *json, *text;
  } rows[] = {
      {"8080", "8080"},
      {"0.5", "0.5"},
      {"1e+06", "1e+06"},
      {"1000000", "1e+06"},
      {"100000", "100000"},  // exponent 5: still written plainly
      {"0.0001", "0.0001"},  // exponent -4: still written plainly
      {"0.00001", "1e-05"},
      {"1.5e-05", "1.5e-05"},
      {"1e+21", "1e+21"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"-42", "-42"},
      {"123456.7", "123456.7"},
      {"1234567.5", "1.2345675e+06"},
      {"0.1", "0.1"},
      // A JSON number is a double: 2^53 + 1 reads as 2^53, 16 digits in exponent form.
      {"9007199254740993", "9.007199254740992e+15"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
  };
  for (const auto &row : rows) {
    // Read as a run request reads it ("-0" keeps its sign there).
    auto request = vt::parseScriptExecuteRequest(std::string(R"({"parameters":{"N":)") + row.json + "}}");
    // ASSERT leaves the test here, since the next line dereferences both the result and its
    // optional Parameters.
    ASSERT_TRUE(request && request->Parameters) << row.json;
    const auto &value = (*request->Parameters)["N"];
    ASSERT_TRUE(value.is_number()) << row.json;
    EXPECT_EQ(vt::parameterText(value), row.text) << row.json;
  }
}

// Strings come out without quotes or escapes, while a list or object is dumped again, which drops
// the blanks after its commas and colons.
TEST(ParameterText, EveryKindOfValue) {
  struct Row {
    const char *json, *text;
  } rows[] = {
      {R"("8080")", "8080"},
      {R"("two words\nand a line")", "two words\nand a line"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {R"([1, "a", {"b": null}])", R"([1,"a",{"b":null}])"},
      {R"({"k": [true]})", R"({"k":[true]})"},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::parameterText(vt::parseJson(row.json)), row.text) << row.json;
}

TEST(ScriptEnvironment, ParametersReplaceInheritedEntriesOfTheSameName) {
  auto params = vt::parseJson(R"({"PATH": "/opt/only", "PORT": 8080, "VERBOSE": true, "path": "lower"})");
  auto env = vt::scriptEnvironment({"HOME=/root", "PATH=/usr/bin:/bin", "PATHX=kept", "ODD"}, params);
  // PATHX shares only a prefix with PATH and "path" differs in case, so neither counts as the same
  // name; ODD has no "=" and is compared whole. The replaced PATH moves behind the inherited
  // entries.
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/root", "PATHX=kept", "ODD", "PATH=/opt/only", "PORT=8080",
                                           "VERBOSE=true", "path=lower"}));
  EXPECT_EQ(vt::scriptEnvironment({"A=1"}, vt::parseJson("{}")), (std::vector<std::string>{"A=1"}));
}

TEST(CheckParameters, RefusesWhatCannotBeAnEnvironmentEntry) {
  struct Row {
    // A std::string, unlike a char pointer, can hold a NUL byte in a row. The lengths given below
    // count that byte: 27 is the 24 characters of the message plus 3 of the name.
    std::string name;
    vt::Json value;
    std::optional<std::string> refused;
  } rows[] = {
      {"PORT", "8080", std::nullopt},
      {"WITH SPACE", 1, std::nullopt},
      {"", "x", "Invalid parameter name: "},
      {"A=B", "x", "Invalid parameter name: A=B"},
      {std::string("A\0B", 3), "x", std::string("Invalid parameter name: A\0B", 27)},
      {"NUL", std::string("a\0b", 3), "Invalid parameter value: NUL"},
      {"LIST", vt::Json::array({std::string("a\0b", 3)}), std::nullopt},  // its JSON text escapes the byte
  };
  for (const auto &row : rows) {
    vt::Json params = vt::Json::object();
    params[row.name] = row.value;
    EXPECT_EQ(vt::checkParameters(params), row.refused) << row.name;
  }
}

TEST(UndeclaredParameter, OnlyDeclaredNamesAndNeverTheShellsOrLoadersOwn) {
  // Declared by a careless metadata.json, still refused.
  std::vector<std::string> declared{"PORT", "path", "LD_PRELOAD", "BASH_ENV", "IFS"};
  struct Row {
    const char *json;
    std::optional<std::string> refused;
  } rows[] = {
      {R"({})", std::nullopt},
      {R"({"PORT": 1, "path": "x"})", std::nullopt},
      {R"({"PORT": 1, "EXTRA": 2})", "Unknown parameter: EXTRA"},
      {R"({"Port": 1})", "Unknown parameter: Port"},
      {R"({"BASH_ENV": "/tmp/x"})", "Parameter not allowed: BASH_ENV"},
      {R"({"BASH_FUNC_echo%%": "() { id; }"})", "Parameter not allowed: BASH_FUNC_echo%%"},
      {R"({"LD_PRELOAD": "/tmp/x.so"})", "Parameter not allowed: LD_PRELOAD"},
      {R"({"LD_LIBRARY_PATH": "/tmp"})", "Parameter not allowed: LD_LIBRARY_PATH"},
      // A reserved name is named even when an unknown one comes first.
      {R"({"AAA": 1, "SHELLOPTS": "xtrace"})", "Parameter not allowed: SHELLOPTS"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(vt::undeclaredParameter(vt::parseJson(row.json), declared), row.refused) << row.json;
  for (const char *name : {"ENV", "BASHOPTS", "PS4", "IFS", "LD_", "BASH_FUNC_x"})
    EXPECT_TRUE(vt::isReservedVariable(name)) << name;
  // Near misses: "LD" lacks the underscore, "ld_preload" differs in case, and ENVIRONMENT and
  // MY_ENV merely contain the exact name ENV.
  for (const char *name : {"LD", "ld_preload", "BASH", "PS1", "ENVIRONMENT", "MY_ENV", "PATH"})
    EXPECT_FALSE(vt::isReservedVariable(name)) << name;
}

TEST(SplitOutput, EachReadIsCutAtLineFeedsOnly) {
  std::string long3000(3000, 'x');
  // A 3000-byte line arrives in reads of at most 1024 bytes: three log lines.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < long3000.size(); at += 1024) {
    auto got = split(std::string_view(long3000).substr(at, 1024));
    lines.insert(lines.end(), got.begin(), got.end());
  }
  // The reads start at 0, 1024 and 2048 and hold 1024, 1024 and 952 bytes; none is joined to the
  // next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size() + lines[1].size() + lines[2].size(), 3000u);

  EXPECT_EQ(split("one\ntwo\n"), (std::vector<std::string>{"one", "two"}));
  // Empty pieces are not sent, so line feeds alone give no log line.
  EXPECT_EQ(split("\n\n\n"), std::vector<std::string>{});
  EXPECT_EQ(split("a\n\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split("10%\r50%\r100%\r\n"), (std::vector<std::string>{"10%\r50%\r100%\r"}));
  EXPECT_EQ(split("oops\n", "[ERROR] "), (std::vector<std::string>{"[ERROR] oops"}));
  // The length 3 keeps the NUL inside the view; bytes that are not valid UTF-8 pass unchanged.
  EXPECT_EQ(split(std::string_view("\xff\x00z", 3)), (std::vector<std::string>{std::string("\xff\x00z", 3)}));
}

TEST(ScriptCommand, TheInterpreterFollowsTheEnding) {
  EXPECT_EQ(vt::scriptCommand("/s/a/main.sh"), (std::vector<std::string>{"bash", "--", "/s/a/main.sh"}));
  EXPECT_EQ(vt::scriptCommand("scripts/a/main.py"), (std::vector<std::string>{"python3", "--", "scripts/a/main.py"}));
  EXPECT_EQ(vt::scriptCommand("/s/a/main.go"), (std::vector<std::string>{"go", "run", "/s/a/main.go"}));
  EXPECT_EQ(vt::scriptCommand("/s/a/run"), (std::vector<std::string>{"/s/a/run"}));
  // The ending is compared with case, and "tool.bash" below ends in "ash", not ".sh", so both are
  // run directly.
  EXPECT_EQ(vt::scriptCommand("/s/a/run.SH"), (std::vector<std::string>{"/s/a/run.SH"}));
  EXPECT_EQ(vt::scriptCommand("/s/a/tool.bash"), (std::vector<std::string>{"/s/a/tool.bash"}));
}
