// The per-phase report of the built bench: phase lines, statistics, the tile
// dump and errors during the runs, checked on small snapshots written here.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "process.hpp"
#include "report_snapshots.hpp"
#include "report_text.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeScheduleSnapshot;
using test_support::is_phase_line;
using test_support::is_total_line;
using test_support::report_field;
using test_support::report_lines;
using test_support::second_phase_fails;
using test_support::three_phases;
using test_support::untimed_part;
using ::testing::StartsWith;

// Exact standard error the bench gives when phase 8 of second-phase-fails.json cannot be encoded.
// Both error tests compare against it whole, trailing newline included, so any change to the
// wording fails them.
const char* const second_phase_fails_message =
    "Error: exchange schedule is not encodable: unencodable initial send control\n";

// One phase with one transfer from tile 0 to tile 1471, on a card of 1472 tiles. The highest tile
// index in use is therefore 1471, and --dump-tile 1472 is the first value past the end of the
// output.
const char* const full_card = R"({"schema_version":3,"tile_count":1472,"phases":[
  {"phase":0,"transfers":[{"source":0,"source_addresses":[4096],"destinations":[{"tile":1471,"address":8192}],
    "words":4,"width":"Word32"}]}]})";

// All tests share one temporary folder holding the three snapshots, made once per suite. path()
// and write() dereference directory_, so they are usable only between SetUpTestSuite and
// TearDownTestSuite.
class BenchReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why a writable std::string is
    // passed and then reused as the folder's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "ploverkit-report-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = new std::filesystem::path(pattern);
    // The snapshots go to disk because the bench runs as a separate process and takes a file path.
    write("three-phases.json", three_phases);
    write("second-phase-fails.json", second_phase_fails);
    write("full-card.json", full_card);
  }

  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete directory_;
  }

  // The temporary ofstream closes at the end of the statement, so the file is complete before any
  // bench run reads it.
  static void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
  static std::string path(const std::string& name) { return (*directory_ / name).string(); }

  // Runs the binary named by PLOVERKIT_BINARY as a child process with these arguments and collects
  // its exit status, standard output and standard error.
  static test_support::ProcessResult bench(std::vector<std::string> arguments) {
    return test_support::run_process(PLOVERKIT_BINARY, arguments);
  }

  // Parses a snapshot in this process so a test can compute the expected figures itself. A parse
  // failure marks the test failed and yields a default-constructed snapshot rather than stopping.
  static ExchangeScheduleSnapshot read(const char* text) {
    auto snapshot = ipu_codegen::exchange::read_snapshot(std::string_view(text));
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? std::move(*snapshot) : ExchangeScheduleSnapshot{};
  }

  // Null until SetUpTestSuite has created the folder; deleted in TearDownTestSuite after the
  // folder is removed.
  static inline std::filesystem::path* directory_ = nullptr;
};

// The snapshot lists its phases as 3, 1, 2, and the report keeps that order rather than sorting by
// ID. transfers and destinations below are the expected counts for each of those phases in that
// order.
TEST_F(BenchReportTest, PrintsOnePhaseLinePerPhaseInSnapshotOrder) {
  const test_support::ProcessResult result = bench({"--iterations", "4", "--warmup", "1", path("three-phases.json")});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  const std::vector<std::string> lines = report_lines(result.standard_output);
  // Header, one line for each of the three phases, and the total line: five lines, whatever the
  // warm-up and iteration counts.
  ASSERT_EQ(lines.size(), 5U) << result.standard_output;
  EXPECT_THAT(lines[0], StartsWith("snapshot="));
  const std::vector<std::string> phases{"3", "1", "2"};
  const std::vector<std::string> transfers{"1", "1", "2"};
  const std::vector<std::string> destinations{"1", "2", "2"};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(lines[i + 1]);
    EXPECT_TRUE(is_phase_line(lines[i + 1]));
    EXPECT_EQ(report_field(lines[i + 1], "phase"), phases[i]);
    EXPECT_EQ(report_field(lines[i + 1], "transfers"), transfers[i]);
    EXPECT_EQ(report_field(lines[i + 1], "destinations"), destinations[i]);
  }
  EXPECT_TRUE(is_total_line(lines[4])) << lines[4];
}

// An idle tile still has its lone Return, which counts one row word.
TEST_F(BenchReportTest, CountsTheProgramWordsOfEveryTile) {
  // The snapshot's first phase is phase 3; it is scheduled here in process to get the figures the
  // bench should print for that phase.
  const ExchangeScheduleSnapshot snapshot = read(three_phases);
  const auto output = ipu_codegen::exchange::schedule_exchange_problem(snapshot.tile_count, snapshot.phases[0]);
  ASSERT_TRUE(output.has_value());
  // Tiles 2 and 3 are idle in phase 3 and hold only the one-word program of an idle tile. Pinning
  // them here is what makes the expected rowWords below equal the two busy tiles' sizes plus 2.
  ASSERT_EQ(output->programs[2], std::vector<std::uint32_t>{0x43A00000});
  ASSERT_EQ(output->programs[3], std::vector<std::uint32_t>{0x43A00000});
  const std::size_t busy_words = output->programs[0].size() + output->programs[1].size();

  // --phase 3 selects only that phase, so the line after the header is its phase line. at(1)
  // throws rather than reading past the end if that line is missing.
  const test_support::ProcessResult result = bench({"--phase", "3", path("three-phases.json")});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const std::string line = report_lines(result.standard_output).at(1);
  // rowWords counts every tile's program words. Tile 1 has five words in phase 3 (word+0 to word+4
  // in the dump test), so if tile 0 has n words the expected value is n + 5 + 2.
  EXPECT_EQ(report_field(line, "rowWords"), std::to_string(busy_words + 2));
  EXPECT_EQ(report_field(line, "horizonCycles"), std::to_string(output->horizon_cycles));
  EXPECT_EQ(report_field(line, "initialHorizonCycles"), std::to_string(output->initial_horizon_cycles));
  EXPECT_EQ(report_field(line, "endpointLowerBoundCycles"), std::to_string(output->endpoint_lower_bound_cycles));
}

// With a single timed run, each statistic is taken over one sample, so the minimum, median, 95th
// percentile and maximum must print the same text.
TEST_F(BenchReportTest, OneTimedRunGivesFourEqualStatistics) {
  const test_support::ProcessResult result = bench({"--iterations", "1", path("three-phases.json")});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const std::vector<std::string> lines = report_lines(result.standard_output);
  ASSERT_EQ(lines.size(), 5U);
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string minimum = report_field(lines[i], "scheduleCodegenMinMs");
    EXPECT_EQ(report_field(lines[i], "scheduleCodegenMedianMs"), minimum);
    EXPECT_EQ(report_field(lines[i], "scheduleCodegenP95Ms"), minimum);
    EXPECT_EQ(report_field(lines[i], "scheduleCodegenMaxMs"), minimum);
  }
}

// Warm-up runs change nothing but the time spent; the header reports them.
TEST_F(BenchReportTest, WarmUpRunsLeaveTheFiguresAlone) {
  // Same snapshot and the same two timed runs, once with no warm-up and once with three warm-up
  // runs.
  const test_support::ProcessResult cold = bench({"--warmup", "0", "--iterations", "2", path("three-phases.json")});
  const test_support::ProcessResult warm = bench({"--warmup", "3", "--iterations", "2", path("three-phases.json")});
  ASSERT_EQ(cold.status, 0) << cold.standard_error;
  ASSERT_EQ(warm.status, 0) << warm.standard_error;
  const std::vector<std::string> cold_lines = report_lines(cold.standard_output);
  const std::vector<std::string> warm_lines = report_lines(warm.standard_output);
  ASSERT_EQ(cold_lines.size(), 5U);
  ASSERT_EQ(warm_lines.size(), 5U);
  // The header echoes the warm-up count that was asked for.
  EXPECT_EQ(report_field(cold_lines[0], "warmup"), "0");
  EXPECT_EQ(report_field(warm_lines[0], "warmup"), "3");
  for (std::size_t i = 1; i <= 3; ++i) {
    // untimed_part drops the timing fields, so the rest of each phase line must be identical
    // between the cold and warm runs.
    EXPECT_EQ(untimed_part(cold_lines[i]), untimed_part(warm_lines[i]));
  }
}

// The dump comes once per selected phase, right before that phase's line:
// the tile's activities, then its decoded program and an empty line. Tile 1
// receives in every phase and also sends in phase 2.
TEST_F(BenchReportTest, DumpsTheTileBeforeEveryPhaseLine) {
  // Three timed runs, yet each phase is dumped only once, so the dump is not repeated per
  // iteration.
  const test_support::ProcessResult result =
      bench({"--dump-tile", "1", "--iterations", "3", path("three-phases.json")});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  // Expected dumps in the snapshot's phase order 3, 1, 2, each matched byte for byte.
  const std::vector<std::pair<std::string, std::string>> dumps{
      {"3",
       "phase=3 logicalTile=1 transfer=0 Receive cycles=165..169 memoryEnd=174 address=0xabc0 words=4\n"
       "phase=3 logicalTile=1\n"
       "word+0 cycles=0..113 IncomingControl(IncomingControl { stream: Xpic, value: 0 })\n"
       "word+1 cycles=113..117 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
       "word+2 cycles=117..165 IncomingControl(IncomingControl { stream: Pic, value: 0 })\n"
       "word+3 cycles=165..174 Delay\n"
       "word+4 cycles=174..174 Return\n"
       "\n"},
      {"1",
       "phase=1 logicalTile=1 transfer=0 Receive cycles=55..71 memoryEnd=76 address=0x4000 words=16\n"
       "phase=1 logicalTile=1\n"
       "word+0 cycles=0..3 IncomingControl(IncomingControl { stream: Xpic, value: 64 })\n"
       "word+1 cycles=3..19 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
       "word+2 cycles=19..55 IncomingControl(IncomingControl { stream: Pic, value: 4096 })\n"
       "word+3 cycles=55..76 Delay\n"
       "word+4 cycles=76..76 Return\n"
       "\n"},
      {"2",
       "phase=2 logicalTile=1 transfer=0 Send cycles=141..149 memoryEnd=149 address=0x2000 words=8\n"
       "phase=2 logicalTile=1 transfer=1 Receive cycles=165..171 memoryEnd=176 address=0x5000 words=6\n"
       "phase=2 logicalTile=1\n"
       "word+0 cycles=0..113 IncomingControl(IncomingControl { stream: Xpic, value: 66 })\n"
       "word+1 cycles=113..119 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
       "word+2 cycles=119..141 Delay\n"
       "word+3 cycles=141..149 Send { encoding: Explicit, words: 8, raw_operand: 2048, send_control: Some(1), "
       "controls: [] }\n"
       "word+4 cycles=149..165 IncomingControl(IncomingControl { stream: Pic, value: 0 })\n"
       "word+5 cycles=165..176 Delay\n"
       "word+6 cycles=176..176 Return\n"
       "\n"},
  };
  const std::string& text = result.standard_output;
  std::size_t position = text.find('\n') + 1;  // past the header
  for (const auto& [phase, dump] : dumps) {
    SCOPED_TRACE("phase " + phase);
    // The dump must start exactly where the previous phase line ended. Comparing a substring of
    // the dump's length also fails when the output is shorter than the dump.
    ASSERT_EQ(text.substr(position, dump.size()), dump);
    position += dump.size();
    // Right after the dump comes one line, the phase line, and its phase field must name the phase
    // just dumped.
    const std::size_t end = text.find('\n', position);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(position, end - position);
    EXPECT_TRUE(is_phase_line(line)) << line;
    EXPECT_EQ(report_field(line, "phase"), phase);
    // Step past that newline so the next dump is compared from the following line.
    position = end + 1;
  }
  // What remains is the total line and its newline; the length minus one excludes that newline.
  EXPECT_TRUE(is_total_line(text.substr(position, text.size() - position - 1))) << text.substr(position);
}

// Tile 3 does nothing in phase 3, so its dump has no activity lines: only the title, a Return at
// cycles 0..0 and the empty line.
TEST_F(BenchReportTest, DumpsAnIdleTileAsALoneReturn) {
  const test_support::ProcessResult result = bench({"--phase", "3", "--dump-tile", "3", path("three-phases.json")});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const std::vector<std::string> lines = report_lines(result.standard_output);
  ASSERT_GE(lines.size(), 2U);
  // Everything after the header is compared whole: the dump, then the phase line, then the total
  // line. No other text may appear between them.
  EXPECT_EQ(
      result.standard_output.substr(lines[0].size() + 1),
      "phase=3 logicalTile=3\nword+0 cycles=0..0 Return\n\n" + lines[lines.size() - 2] + "\n" + lines.back() + "\n");
  EXPECT_TRUE(is_phase_line(lines[lines.size() - 2]));
}

// The tile is checked after the first timed run: the header is out, no
// phase line and no total line follow.
TEST_F(BenchReportTest, RejectsADumpTileOutsideTheOutput) {
  struct Case {
    std::string snapshot;
    std::string tile;
  };
  // 4 is past the tiles of three-phases.json and 1472 is past the 1472 tiles of full-card.json.
  // 18446744073709551615 is the largest 64-bit unsigned value, and it must still be reported as
  // out of range, with its digits exactly as typed.
  const std::vector<Case> cases{
      {"three-phases.json", "4"},
      {"full-card.json", "1472"},
      {"three-phases.json", "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot + " tile " + c.tile);
    const test_support::ProcessResult result = bench({"--dump-tile", c.tile, path(c.snapshot)});
    // Exit status 1, with only the header line on standard output.
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = report_lines(result.standard_output);
    ASSERT_EQ(lines.size(), 1U) << result.standard_output;
    EXPECT_THAT(lines[0], StartsWith("snapshot="));
    EXPECT_EQ(result.standard_error, fmt::format("Error: logical tile {} is out of range\n", c.tile));
  }
}

// Phase 7's line stays; phase 8 ends the run, so neither phase 9 nor the
// total line is printed.
TEST_F(BenchReportTest, AnErrorInALaterPhaseKeepsTheEarlierLines) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::size_t dump_lines;  // of phase 7, before its phase line
  };
  // In each case the failure in phase 8 must produce the same message and keep phase 7's line,
  // whether or not warm-up runs or a dump come first.
  const std::vector<Case> cases{
      {"plain", {}, 0},
      {"with warm-up runs", {"--warmup", "2", "--iterations", "3"}, 0},
      {"with a dump", {"--dump-tile", "2"}, 3},  // idle tile: title, Return, empty line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.options;
    arguments.push_back(path("second-phase-fails.json"));
    const test_support::ProcessResult result = bench(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_error, second_phase_fails_message);
    const std::vector<std::string> lines = report_lines(result.standard_output);
    // Header, then phase 7's dump lines if any, then phase 7's line. The last line must be that
    // phase line, not a total.
    ASSERT_EQ(lines.size(), 1 + c.dump_lines + 1) << result.standard_output;
    EXPECT_THAT(lines[0], StartsWith("snapshot="));
    EXPECT_TRUE(is_phase_line(lines.back())) << lines.back();
    EXPECT_EQ(report_field(lines.back(), "phase"), "7");
  }
}

// With only phases 8 and 9 selected, phase 8 fails first, so the header is the only output line
// and phase 9 is never reported.
TEST_F(BenchReportTest, AFailingPhaseAloneFailsBeforeAnyPhaseLine) {
  const test_support::ProcessResult result = bench({"--phase", "8", "--phase", "9", path("second-phase-fails.json")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standard_error, second_phase_fails_message);
  EXPECT_EQ(report_lines(result.standard_output).size(), 1U) << result.standard_output;
}

}  // namespace
}  // namespace ploverkit
