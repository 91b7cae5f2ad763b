// ploverkit-quality run as a user (or tools/best-order) runs it: every line
// it prints carries the figures under the right keys, in the order the
// bound and the best order guarantee.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace ploverkit_quality {
namespace {

using Fields = std::map<std::string, std::string>;

// Splits output into lines and each line into whitespace-separated items, keyed by the text before
// the first '='. An item without '=' maps to an empty value. A quoted error with spaces splits
// into several items, e.g. error="no route" gives key error with value "no plus a stray key route"
// with an empty value; the error key is still present, which is what the tests check.
std::vector<Fields> report_lines(const std::string& text) {
  std::vector<Fields> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Fields fields;
    std::istringstream items(line);
    for (std::string item; items >> item;) {
      const auto equals = item.find('=');
      fields[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
    }
    lines.push_back(std::move(fields));
  }
  return lines;
}

// A missing key records a non-fatal failure naming the key and yields 0, so one bad line does not
// stop the loop. std::stoull throws on an empty or non-numeric value.
std::uint64_t number(const Fields& fields, const std::string& key) {
  const auto found = fields.find(key);
  EXPECT_NE(found, fields.end()) << key;
  return found == fields.end() ? 0 : std::stoull(found->second);
}

// The tool prints error lines without horizonCycles for phases it cannot schedule, so this test
// also requires every phase of the sample to schedule.
TEST(QualityTool, BoundLinesOfABundledSample) {
  const auto result = ploverkit::test_support::run_process(
      PLOVERKIT_QUALITY_BINARY, {"bound", std::string(PLOVERKIT_EXAMPLES_DIR) + "/hazards-8.json"});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const std::vector<Fields> lines = report_lines(result.standard_output);
  ASSERT_FALSE(lines.empty());
  for (const Fields& line : lines) {
    const std::uint64_t horizon = number(line, "horizonCycles");
    const std::uint64_t bound = number(line, "latencyLowerBoundCycles");
    EXPECT_LE(number(line, "endpointLowerBoundCycles"), bound);
    EXPECT_LE(bound, horizon);
    // The tool clamps the gap at 0. This unclamped difference matches it only because the line
    // above requires bound <= horizon.
    EXPECT_EQ(number(line, "latencyGapCycles"), horizon - bound);
    for (const char* term : {"singleTransfer", "dependencyChain", "sendBus", "receiveBus", "sharedReceivers",
                             "memoryElement", "contention"}) {
      EXPECT_LE(number(line, term), bound) << term;
    }
  }
}

// With at most 4 transfers a phase there are at most 4! = 24 orders. Every seed prints exactly one
// line, error lines included, so the count of 20 does not exclude errors; the error check below
// does.
TEST(QualityTool, BestOrderLinesOfTinyPhases) {
  const auto result = ploverkit::test_support::run_process(
      PLOVERKIT_QUALITY_BINARY, {"best-order", "--family", "hazards", "--phases", "20", "--max-transfers", "4"});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const std::vector<Fields> lines = report_lines(result.standard_output);
  ASSERT_EQ(lines.size(), 20u);
  for (const Fields& line : lines) {
    ASSERT_EQ(line.count("error"), 0u);
    EXPECT_EQ(line.at("family"), "hazards");
    EXPECT_LE(number(line, "latencyLowerBoundCycles"), number(line, "bestOrderCycles"));
    EXPECT_LE(number(line, "bestOrderCycles"), number(line, "horizonCycles"));
    EXPECT_GE(number(line, "orders"), 1u);
    EXPECT_LE(number(line, "orders"), 24u);
  }
}

// Every simple order of every phase is a schedule the scheduler could have
// built, so none is shorter than the phase's lower bound.
TEST(QualityTool, SimpleOrdersStayAboveTheBound) {
  // Both runs read the same sample, so phase keys match between the two outputs.
  const std::string sample = std::string(PLOVERKIT_EXAMPLES_DIR) + "/hazards-8.json";
  const auto bounds = ploverkit::test_support::run_process(PLOVERKIT_QUALITY_BINARY, {"bound", sample});
  const auto orders =
      ploverkit::test_support::run_process(PLOVERKIT_QUALITY_BINARY, {"try-orders", sample, "--random", "2"});
  ASSERT_EQ(bounds.status, 0) << bounds.standard_error;
  ASSERT_EQ(orders.status, 0) << orders.standard_error;
  // Keyed by the phase text, so the count below assumes the sample's phase numbers are distinct.
  std::map<std::string, std::uint64_t> bound_of_phase;
  for (const Fields& line : report_lines(bounds.standard_output)) {
    bound_of_phase[line.at("phase")] = number(line, "latencyLowerBoundCycles");
  }
  const std::vector<Fields> lines = report_lines(orders.standard_output);
  // Each phase gets input, largest-first and two random orders: four lines a phase.
  ASSERT_EQ(lines.size(), 4 * bound_of_phase.size());
  for (const Fields& line : lines) {
    SCOPED_TRACE(line.at("phase") + " " + line.at("order"));
    ASSERT_EQ(line.count("error"), 0u);
    EXPECT_GE(number(line, "horizonCycles"), bound_of_phase.at(line.at("phase")));
  }
}

TEST(QualityTool, RejectsAnUnknownFamily) {
  const auto result =
      ploverkit::test_support::run_process(PLOVERKIT_QUALITY_BINARY, {"best-order", "--family", "broadcast"});
  // --family takes free text during parsing, so an unknown name passes CLI11 and is rejected
  // afterwards by main with status 2. The message is compared exactly, trailing newline included.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.standard_error, "Error: unknown family broadcast\n");
}

}  // namespace
}  // namespace ploverkit_quality
