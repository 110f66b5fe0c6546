/*
 * Runs tables of argument lists through parseFlags. The first table pairs each list, the two help
 * forms included, with an expected outcome, otp and port; the second pairs rejected lists with the
 * exact error line. Both loops parse every row afresh, so no row depends on another.
 */
#include "core/base/flags.h"

#include <gtest/gtest.h>

using vt::FlagParse;
using Outcome = FlagParse::Outcome;

TEST(ParseFlags, AcceptsTheUsualForms) {
  struct Row {
    std::vector<std::string> args;
    Outcome outcome;
    bool otp;
    std::string port;
  } rows[] = {
      {{}, Outcome::Run, false, ""},
      {{"-port", "8080"}, Outcome::Run, false, "8080"},
      {{"-port=8080"}, Outcome::Run, false, "8080"},
      {{"--port", "9000", "-otp"}, Outcome::Run, true, "9000"},
      {{"-otp=false"}, Outcome::Run, false, ""},
      {{"-otp=1", "-port="}, Outcome::Run, true, ""},
      {{"-port", "-otp"}, Outcome::Run, false, "-otp"},           // a text flag takes the next argument as is
      {{"-otp", "stray", "-port", "1"}, Outcome::Run, true, ""},  // flags end at the first non-flag
      {{"--", "-port", "1"}, Outcome::Run, false, ""},
      {{"-h"}, Outcome::Help, false, ""},
      {{"-help"}, Outcome::Help, false, ""},
  };
  // otp and port are compared for the Help rows too, so -h and -help must leave them at their
  // defaults.
  for (const auto &row : rows) {
    FlagParse got = vt::parseFlags(row.args);
    EXPECT_EQ(got.outcome, row.outcome) << testing::PrintToString(row.args);
    EXPECT_EQ(got.flags.otp, row.otp) << testing::PrintToString(row.args);
    EXPECT_EQ(got.flags.port, row.port) << testing::PrintToString(row.args);
  }
}

TEST(ParseFlags, ExplainsWhatIsWrong) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-otp=maybe"}, "invalid boolean value \"maybe\" for -otp: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // Only the outcome and the error text are compared here; what the flags hold after an error is
  // left open.
  for (const auto &row : rows) {
    FlagParse got = vt::parseFlags(row.args);
    EXPECT_EQ(got.outcome, Outcome::Error);
    EXPECT_EQ(got.error, row.error);
  }
}
