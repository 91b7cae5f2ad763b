// The bench driven from its command line, as a user runs it: exit status,
// standard output and standard error of the built binary.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace ploverkit {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::ResultOf;
using ::testing::StartsWith;

// Appended after every usage error's message on standard error.
const std::string usage_hint = "Run with --help for more information.\n";

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro under AddressSanitizer; the next branch asks clang through __has_feature,
// and any other compiler counts as unsanitized.
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool under_address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool under_address_sanitizer = false;
#endif

// The header line, one line per selected phase (their content is the phase
// report's), and the total line with three decimals.
Matcher<std::string> report_of(const std::string& header, std::size_t phases) {
  // Counts newlines: with 2 phases the report must hold 4 lines, which are the header, two phase
  // lines and the total.
  const auto line_count = [](const std::string& text) { return std::ranges::count(text, '\n'); };
  // The header must be the first line exactly, and the output must end in a total line with three
  // decimals and a newline; the phase lines' content is not checked.
  return AllOf(StartsWith(header + "\n"), MatchesRegex(".*\ntotalMs=[0-9]+\\.[0-9][0-9][0-9]\n"),
               ResultOf(line_count, Eq(static_cast<std::ptrdiff_t>(phases + 2))));
}

class BenchCommandLineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so pattern names the new unique directory afterwards;
    // a null result fails the suite's setup.
    std::string pattern = (std::filesystem::temp_directory_path() / "ploverkit-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Held through a pointer so the path is built here, freed in TearDownTestSuite and shared by
    // every test in the suite.
    directory_ = new std::filesystem::path(pattern);
    // Two phases, 5 and then 2, on 16 tiles; the header tests expect tiles=16 phases=2 from it.
    write("two-phases.json",
          R"({"schema_version":3,"tile_count":16,"phases":[
               {"phase":5,"transfers":[{"source":0,"source_addresses":[4096,8192],
                 "destinations":[{"tile":1,"address":8192},{"tile":2,"address":8192}],"words":64,"width":"Word32"}]},
               {"phase":2,"transfers":[{"source":6,"source_addresses":[32768],
                 "destinations":[{"tile":9,"address":40960}],"words":256,"width":"Word32"}]}]})");
    // No phases, so runs on it print only the header and total lines however large the counts.
    write("empty.json", R"({"schema_version":3,"tile_count":1472,"phases":[]})");
    // The 'phases counted as selected' case reads it with tiles=4 and selects phases 3 and 9 from
    // it.
    write("nine-then-three.json", R"([3,4,[[9,[]],[5,[]],[3,[]]]])");
    write("broken.json", "{\"schema_version\":3,\n\"tile_count\":}");
    // The first object fills columns 1 to 47 and a blank follows, so the trailing '{' sits at
    // column 49.
    write("trailing.json", R"({"schema_version":3,"tile_count":4,"phases":[]} {})");
    // A name holding a byte that is not valid UTF-8, for the cases that check how such a path is
    // shown.
    write("bad\xFFname.json", R"({"schema_version":3,"tile_count":2,"phases":[]})");
  }

  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete directory_;
  }

  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // any run reads it.
  static void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
  static std::string path(const std::string& name) { return (*directory_ / name).string(); }
  static std::string sample() { return path("two-phases.json"); }

  // Set once in SetUpTestSuite and read by path() in every test.
  static inline std::filesystem::path* directory_ = nullptr;
};

// One run of the binary: its arguments, the expected exit status and matchers for both output
// streams.
struct CommandLineCase {
  std::string name;
  std::vector<std::string> arguments;
  int status;
  Matcher<std::string> standard_output;
  Matcher<std::string> standard_error;
};

// EXPECT rather than ASSERT, so a failing case does not stop the later ones; SCOPED_TRACE puts the
// case's name on each failure.
void expect_runs(const std::vector<CommandLineCase>& cases) {
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::ProcessResult result = test_support::run_process(PLOVERKIT_BINARY, c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.standard_output, c.standard_output);
    EXPECT_THAT(result.standard_error, c.standard_error);
  }
}

TEST_F(BenchCommandLineTest, PrintsHelpAndVersionOnStandardOutput) {
  // Only the first two lines are fixed; the rest is matched piece by piece, so the order of the
  // options is not checked.
  const Matcher<std::string> help =
      AllOf(StartsWith("Replay and validate production exchange scheduling without IPU hardware\n"
                       "Usage: ploverkit [OPTIONS] SNAPSHOT\n"),
            HasSubstr("JSON snapshot written by quellard --export-exchange-schedule"),
            // One ID per occurrence: no "..." that would offer a list after one --phase.
            ContainsRegex("\n  --phase <PHASE> +Run only this physical exchange phase ID; "
                          "repeat the option for more phases\n"),
            HasSubstr("--warmup <WARMUP>"), HasSubstr("Untimed scheduler/codegen runs before measurement"),
            HasSubstr("--iterations <ITERATIONS>"), HasSubstr("Timed scheduler/codegen runs per selected phase"),
            HasSubstr("--first-iteration-only"),
            HasSubstr("Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler "
                      "behavior used before Repeat-aware memory-element hazard checking"),
            HasSubstr("--dump-tile <DUMP_TILE>"),
            HasSubstr("Decode the generated exchange program for this logical tile"), HasSubstr("-V,--version"));
  // Help and version go to standard output with status 0 and nothing on standard error; --help
  // still wins with no snapshot and a --warmup before it.
  expect_runs({
      {"--help", {"--help"}, 0, help, Eq("")},
      {"-h", {"-h"}, 0, help, Eq("")},
      {"help wins over a missing snapshot and other options", {"--warmup", "3", "--help"}, 0, help, Eq("")},
      {"--version", {"--version"}, 0, Eq("ploverkit 0.1.0\n"), Eq("")},
      {"-V", {"-V"}, 0, Eq("ploverkit 0.1.0\n"), Eq("")},
  });
}

TEST_F(BenchCommandLineTest, RejectsMalformedCommandLinesWithStatusTwo) {
  // The message, a newline and the usage hint, with nothing else on standard error.
  const auto usage_error = [](const std::string& message) { return Eq(message + "\n" + usage_hint); };
  // Every case exits 2 with empty standard output; cases matched with HasSubstr only check that
  // the option is named.
  expect_runs({
      {"no snapshot", {}, 2, Eq(""), usage_error("SNAPSHOT is required")},
      {"unknown option",
       {"--bogus", sample()},
       2,
       Eq(""),
       usage_error("The following argument was not expected: --bogus")},
      {"two snapshots",
       {sample(), sample()},
       2,
       Eq(""),
       usage_error("The following argument was not expected: " + sample())},
      {"one phase per --phase",
       {"--phase", "1", "2", sample()},
       2,
       Eq(""),
       usage_error("The following argument was not expected: " + sample())},
      {"value missing at the end", {sample(), "--warmup"}, 2, Eq(""), HasSubstr("--warmup")},
      {"negative value",
       {"--warmup", "-1", sample()},
       2,
       Eq(""),
       usage_error("--warmup: '-1' is not an unsigned decimal integer")},
      {"plus sign",
       {"--iterations", "+5", sample()},
       2,
       Eq(""),
       usage_error("--iterations: '+5' is not an unsigned decimal integer")},
      {"hexadecimal",
       {"--dump-tile", "0x10", sample()},
       2,
       Eq(""),
       usage_error("--dump-tile: '0x10' is not an unsigned decimal integer")},
      {"not a number",
       {"--phase", "seven", sample()},
       2,
       Eq(""),
       usage_error("--phase: 'seven' is not an unsigned decimal integer")},
      {"empty value", {"--warmup=", sample()}, 2, Eq(""), HasSubstr("--warmup")},
      {"blank before the digits",
       {"--warmup", " 5", sample()},
       2,
       Eq(""),
       usage_error("--warmup: ' 5' is not an unsigned decimal integer")},
      {"fraction",
       {"--iterations", "2.0", sample()},
       2,
       Eq(""),
       usage_error("--iterations: '2.0' is not an unsigned decimal integer")},
      {"phase above 32 bits",
       {"--phase", "4294967296", sample()},
       2,
       Eq(""),
       usage_error("--phase: 4294967296 is outside 0..4294967295")},
      {"count above 64 bits",
       {"--warmup", "18446744073709551616", sample()},
       2,
       Eq(""),
       usage_error("--warmup: 18446744073709551616 is outside 0..18446744073709551615")},
      {"repeated single-value option", {"--warmup", "1", "--warmup", "2", sample()}, 2, Eq(""), HasSubstr("--warmup")},
  });
}

TEST_F(BenchCommandLineTest, PrintsTheHeaderAndTotalLines) {
  // Leading zeros are read as decimal, so 007 gives 7 and 010 gives 10, and --first-iteration-only
  // sets repeatAware to false. The largest counts, 18446744073709551615, are accepted with the
  // empty snapshot, and phases= counts the two selected phases, not the three in the file.
  expect_runs({
      {"defaults",
       {sample()},
       0,
       report_of(fmt::format("snapshot={} tiles=16 phases=2 warmup=0 iterations=1 repeatAware=true", sample()), 2),
       Eq("")},
      {"options in any order, decimal values with leading zeros",
       {"--iterations", "007", sample(), "--warmup=010", "--first-iteration-only"},
       0,
       report_of(fmt::format("snapshot={} tiles=16 phases=2 warmup=10 iterations=7 repeatAware=false", sample()), 2),
       Eq("")},
      // No phase runs, so the largest counts cost nothing.
      {"largest values",
       {"--warmup", "18446744073709551615", "--iterations", "18446744073709551615", "--dump-tile",
        "18446744073709551615", path("empty.json")},
       0,
       report_of(fmt::format("snapshot={} tiles=1472 phases=0 warmup=18446744073709551615 "
                             "iterations=18446744073709551615 repeatAware=true",
                             path("empty.json")),
                 0),
       Eq("")},
      {"phases counted as selected",
       {"--phase", "3", "--phase", "9", path("nine-then-three.json")},
       0,
       report_of(fmt::format("snapshot={} tiles=4 phases=2 warmup=0 iterations=1 repeatAware=true",
                             path("nine-then-three.json")),
                 2),
       Eq("")},
      {"no phases",
       {path("empty.json")},
       0,
       report_of(
           fmt::format("snapshot={} tiles=1472 phases=0 warmup=0 iterations=1 repeatAware=true", path("empty.json")),
           0),
       Eq("")},
      {"path shown with invalid UTF-8 replaced",
       {path("bad\xFFname.json")},
       0,
       report_of(fmt::format("snapshot={} tiles=2 phases=0 warmup=0 iterations=1 repeatAware=true",
                             path("bad\xEF\xBF\xBDname.json")),
                 0),
       Eq("")},
  });
}

TEST_F(BenchCommandLineTest, EndsFailedRunsWithStatusOneAndNothingOnStandardOutput) {
  // Names a file the suite never writes, so opening it fails.
  const std::string missing = path("missing.json");
  // Every case gives status 1, nothing on standard output, and an error of the form 'Error: what',
  // with an optional blank line, 'Caused by:' and the indented reason. --iterations 0 is refused
  // before the missing file is opened. A duplicate --phase is reported even while another selected
  // phase, 4, is absent. Of the missing phases 9 and 3, the smallest, 3, is named, and with 2 and
  // 5 present only 4 is named.
  expect_runs({
      {"no timed runs, checked before the file is opened",
       {"--iterations", "0", missing},
       1,
       Eq(""),
       Eq("Error: --iterations must be nonzero\n")},
      {"file that cannot be opened",
       {missing},
       1,
       Eq(""),
       Eq(fmt::format("Error: open {}\n\nCaused by:\n    No such file or directory\n", missing))},
      {"path with invalid UTF-8 that cannot be opened",
       {path("gone\xFF.json")},
       1,
       Eq(""),
       Eq(fmt::format("Error: open {}\n\nCaused by:\n    No such file or directory\n", path("gone\xEF\xBF\xBD.json")))},
      {"invalid JSON",
       {path("broken.json")},
       1,
       Eq(""),
       Eq(fmt::format("Error: parse {}\n\nCaused by:\n    expected value at line 2 column 14\n", path("broken.json")))},
      {"trailing content",
       {path("trailing.json")},
       1,
       Eq(""),
       Eq(fmt::format("Error: parse {}\n\nCaused by:\n    trailing characters at line 1 column 49\n",
                      path("trailing.json")))},
      {"directory",
       {*directory_},
       1,
       Eq(""),
       Eq(fmt::format("Error: parse {}\n\nCaused by:\n    read error: Is a directory at line 1 column 1\n",
                      directory_->string()))},
      {"same phase twice",
       {"--phase", "7", "--phase", "7", sample()},
       1,
       Eq(""),
       Eq("Error: --phase contains a duplicate phase ID\n")},
      {"duplicate checked before presence",
       {"--phase", "5", "--phase", "4", "--phase", "5", sample()},
       1,
       Eq(""),
       Eq("Error: --phase contains a duplicate phase ID\n")},
      {"smallest missing phase named",
       {"--phase", "9", "--phase", "3", sample()},
       1,
       Eq(""),
       Eq("Error: snapshot does not contain phase 3\n")},
      {"missing phase among present ones",
       {"--phase", "2", "--phase", "4", "--phase", "5", sample()},
       1,
       Eq(""),
       Eq("Error: snapshot does not contain phase 4\n")},
  });
}

// A timed-run count whose durations no memory can hold ends the run as an
// error after the header, like any failure of a phase, not as an abort.
TEST_F(BenchCommandLineTest, RefusesIterationCountsBeyondMemory) {
  // The largest 64-bit count comes first; each count passes the command line and fails only after
  // the header line is written.
  std::vector<std::string> counts = {"18446744073709551615", "2305843009213693952"};
  // Within the vector's limit but beyond the address space, so no
  // overcommitting kernel grants it; the sanitizers' allocator ends the
  // process on such a request instead of failing it.
  if (!under_address_sanitizer) {
    counts.push_back("140737488355328");
  }
  for (const std::string& count : counts) {
    SCOPED_TRACE(count);
    const test_support::ProcessResult result =
        test_support::run_process(PLOVERKIT_BINARY, {"--iterations", count, sample()});
    // Status 1, with the header as the only output line and the count echoed in it.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output,
              fmt::format("snapshot={} tiles=16 phases=2 warmup=0 iterations={} repeatAware=true\n", sample(), count));
    // The same message for every count, with the count as given on the command line.
    EXPECT_EQ(result.standard_error,
              fmt::format("Error: --iterations {} is too many: no memory for that many durations\n", count));
  }
}

// Output that cannot be written fails the run, whichever output it is.
TEST_F(BenchCommandLineTest, FailsWhenStandardOutputCannotBeWritten) {
  // The sink picks how standard output fails, Full or Closed; only the status and standard error
  // are checked.
  struct OutputCase {
    std::string name;
    std::vector<std::string> arguments;
    test_support::OutputSink sink;
    int status;
    std::string standard_error;
  };
  // Full output fails with the device's reason and closed output with the descriptor's, each under
  // 'write standard output'.
  const std::string full = "Error: write standard output\n\nCaused by:\n    No space left on device\n";
  const std::string closed = "Error: write standard output\n\nCaused by:\n    Bad file descriptor\n";
  // Help and version text fail the same way as the report, with status 1; a usage error keeps
  // status 2 and its own message.
  const std::vector<OutputCase> cases = {
      {"report to a full device", {sample()}, test_support::OutputSink::Full, 1, full},
      {"report with standard output closed", {sample()}, test_support::OutputSink::Closed, 1, closed},
      {"no phases: header and total line only", {path("empty.json")}, test_support::OutputSink::Full, 1, full},
      {"help text", {"--help"}, test_support::OutputSink::Full, 1, full},
      {"version text", {"--version"}, test_support::OutputSink::Closed, 1, closed},
      // An error before the header writes nothing, so it reports itself.
      {"error before any output",
       {"--iterations", "0", sample()},
       test_support::OutputSink::Closed,
       1,
       "Error: --iterations must be nonzero\n"},
      {"usage error",
       {"--warmup", "-1", sample()},
       test_support::OutputSink::Full,
       2,
       "--warmup: '-1' is not an unsigned decimal integer\n" + usage_hint},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs with its sink, so standard output is not compared.
    const test_support::ProcessResult result = test_support::run_process(PLOVERKIT_BINARY, c.arguments, c.sink);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standard_error, c.standard_error);
  }
}

}  // namespace
}  // namespace ploverkit
