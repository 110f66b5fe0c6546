/*
 * Compares formatted durations and UTC timestamps with the exact text expected, including zero,
 * negative and trailing-zero cases.
 */
#include "core/base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(FormatDuration, WritesTheLargestUnitBelowASecondAndHMSAbove) {
  struct Row {
    nanoseconds in;
    const char *want;
  } rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {12500ns, "12.5\u00b5s"},
      {1000ns, "1\u00b5s"},
      {153210456ns, "153.210456ms"},
      {100ms, "100ms"},
      {100ms + 1ns, "100.000001ms"},
      {2500ms, "2.5s"},
      {1s, "1s"},
      {64250ms, "1m4.25s"},
      {2h + 1s, "2h0m1s"},
      {1h + 2min + 3s + 4ns, "1h2m3.000000004s"},
      {-1500ms, "-1.5s"},
  };
  // The nanosecond count is printed on failure to show which row went wrong.
  for (const auto &row : rows) EXPECT_EQ(vt::formatDuration(row.in), row.want) << row.in.count();
}

TEST(Rfc3339, SecondsInUtc) {
  EXPECT_EQ(vt::rfc3339(0), "1970-01-01T00:00:00Z");
  // A present-day value, checking date and time fields together.
  EXPECT_EQ(vt::rfc3339(1805221200), "2027-03-16T18:20:00Z");
}
