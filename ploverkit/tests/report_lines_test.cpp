/*
 * Checks the text pieces the report and its errors are made of. It covers the header's fixed field
 * order, the total line's three decimals, duration conversion to milliseconds, replacement of
 * invalid UTF-8 in paths, and how error_report lays out a cause.
 */
#include "report_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "bench_error.hpp"
#include "monotonic_clock.hpp"
#include "path_text.hpp"

namespace ploverkit {
namespace {

using namespace std::chrono_literals;

TEST(ReportLinesTest, HeaderLineListsTheRunInItsFixedOrder) {
  // The fields are passed in the order they print. The path is printed as given, space included.
  EXPECT_EQ(header_line({"runs/a b.json", 1472, 3, 0, 20, true}),
            "snapshot=runs/a b.json tiles=1472 phases=3 warmup=0 iterations=20 repeatAware=true");
  // The largest 64-bit warmup prints in full digits, and zero phases still prints its field.
  EXPECT_EQ(header_line({"s.json", 1, 0, 18446744073709551615U, 1, false}),
            "snapshot=s.json tiles=1 phases=0 warmup=18446744073709551615 iterations=1 repeatAware=false");
}

TEST(ReportLinesTest, TotalLineHasExactlyThreeDecimals) {
  // Values are rounded to three places: 0.0004 gives 0.000 and 12.3456 gives 12.346. 1e15 prints
  // every digit instead of an exponent.
  const std::vector<std::pair<double, const char*>> cases = {
      {0.0, "totalMs=0.000"},
      {0.0004, "totalMs=0.000"},
      {12.3456, "totalMs=12.346"},
      {1500.0, "totalMs=1500.000"},
      {0.1, "totalMs=0.100"},
      {1234567.8916, "totalMs=1234567.892"},
      {1e15, "totalMs=1000000000000000.000"},
  };
  for (const auto& [milliseconds, line] : cases) {
    SCOPED_TRACE(milliseconds);
    EXPECT_EQ(total_line(milliseconds), line);
  }
}

TEST(ReportLinesTest, DurationsConvertToMillisecondsFromSecondsAndNanoseconds) {
  // Exact equality holds where the result is representable; 3 ns gives 0.000003, which is not, so
  // it is compared with DOUBLE_EQ.
  EXPECT_EQ(duration_ms(0ns), 0.0);
  EXPECT_EQ(duration_ms(1500ms), 1500.0);
  EXPECT_EQ(duration_ms(250us), 0.25);
  EXPECT_EQ(duration_ms(1h), 3'600'000.0);
  EXPECT_DOUBLE_EQ(duration_ms(3ns), 0.000003);
  // Whole seconds and the nanoseconds below them are added before scaling.
  EXPECT_EQ(duration_ms(2s + 1ns), (2.0 + 1e-9) * 1000.0);
}

TEST(ReportLinesTest, PathTextReplacesInvalidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"runs/a b.json", "runs/a b.json"},
      {"caf\xC3\xA9/\xF0\x9F\x98\x80.json", "caf\xC3\xA9/\xF0\x9F\x98\x80.json"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short at the end: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // cut short before an ASCII byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // four-byte sequence cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: neither byte can start a sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // lone continuation bytes
  };
  // Whole strings are compared, so both the count of replacements and the bytes kept around them
  // are checked.
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(path_text(bytes), text);
  }
}

TEST(ReportLinesTest, ErrorReportIndentsEveryLineOfTheCause) {
  // A message without a cause is one line. With a cause, a blank line and "Caused by:" follow, and
  // each line of the cause is indented four spaces.
  EXPECT_EQ(error_report(BenchError::missing_phase(12)), "Error: snapshot does not contain phase 12\n");
  EXPECT_EQ(error_report(BenchError::open("a.json", "Permission denied")),
            "Error: open a.json\n\nCaused by:\n    Permission denied\n");
  EXPECT_EQ(error_report(BenchError::parse("a.json", "first\nsecond")),
            "Error: parse a.json\n\nCaused by:\n    first\n    second\n");
}

}  // namespace
}  // namespace ploverkit
