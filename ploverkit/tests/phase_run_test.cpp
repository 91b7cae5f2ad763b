// The run loop's seams fed with chosen values: nearest-rank percentiles, the
// phase line's figures and format, and which output fields the determinism
// check compares. No timing is involved.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "phase_run.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeActivity;
using ipu_codegen::exchange::ExchangeActivityKind;
using ipu_codegen::exchange::ExchangeItemWidth;
using ipu_codegen::exchange::ExchangeRowPatch;
using ipu_codegen::exchange::ExchangeScheduleDestination;
using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleTransfer;
using ipu_codegen::exchange::PhysicalExchangePhase;

// Three transfers with 1, 2 and 3 destinations.
ExchangeScheduleProblem three_transfers() {
  // Phase 42 is also the phase of the output built below, so a line made from this problem and
  // that output shows phase=42 whichever of the two it takes it from.
  ExchangeScheduleProblem problem{.phase = 42, .transfers = {}};
  // Counts 1, 2 and 3 give three transfers and 1 + 2 + 3 = 6 destinations, the transfers=3 and
  // destinations=6 of the expected line.
  for (std::uint16_t count = 1; count <= 3; ++count) {
    ExchangeScheduleTransfer transfer{
        .source = 0, .source_addresses = {0x1000}, .destinations = {}, .words = 4, .width = ExchangeItemWidth::Word32};
    for (std::uint16_t d = 0; d < count; ++d) {
      // Destination tiles are numbered from 1, so no destination is the source tile 0; every
      // destination writes to 0x2000.
      transfer.destinations.push_back(
          ExchangeScheduleDestination{.tile = static_cast<std::uint16_t>(d + 1), .address = 0x2000});
    }
    problem.transfers.push_back(transfer);
  }
  return problem;
}

// Two tiles: tile 0 sends to tile 1, which has a Repeat patch.
PhysicalExchangePhase two_tile_output() {
  // The send runs from cycle 3 to 40, which is tile 0's horizon; its memory use ends one cycle
  // later, at 41.
  const ExchangeActivity send{.transfer = 0,
                              .start_cycle = 3,
                              .end_cycle = 40,
                              .memory_end_cycle = 41,
                              .address = 0x1000,
                              .words = 32,
                              .destination_count = 1,
                              .kind = ExchangeActivityKind::Send,
                              .width = ExchangeItemWidth::Word32};
  // The receive copies the send and changes only its kind, address and cycles, so both share
  // transfer, word count, destination count and width.
  ExchangeActivity receive = send;
  receive.kind = ExchangeActivityKind::Receive;
  receive.address = 0x2000;
  receive.start_cycle = 10;
  receive.end_cycle = 47;
  // The receive ends at 47, the phase horizon and tile 1's horizon, so the phase's figures agree
  // with each other.
  receive.memory_end_cycle = 47;
  // Every per-tile list holds two entries, index 0 for the sender and 1 for the receiver;
  // SameOutputTest relies on this when it lengthens only one list.
  return PhysicalExchangePhase{
      .active = {true, true},
      .programs = {{0x1, 0x2, 0x43A00000}, {0x3, 0x43A00000}},
      .incoming_bases = {0, 0x2000},
      .tile_horizons = {40, 47},
      .activities = {{send}, {receive}},
      .repeat_patches = {{}, {ExchangeRowPatch{.row = 1, .words = {0x5, 0x6}}}},
      .phase = 42,
      .horizon_cycles = 47,
      .neighborhood_improvements = 1,
      .initial_horizon_cycles = 60,
      .endpoint_lower_bound_cycles = 30,
  };
}

// The value of one "key=value" field of a phase line.
std::string field(const std::string& line, const std::string& key) {
  // The leading space makes the key match only a whole field name: "horizonCycles" is not found
  // inside "initialHorizonCycles=".
  const std::size_t start = line.find(" " + key + "=");
  if (start == std::string::npos) {
    // A marker instead of an empty string makes a failed EXPECT_EQ show which key was absent.
    return "<missing " + key + ">";
  }
  // Skips the space, the key and the '=' to reach the first character of the value.
  const std::size_t value = start + key.size() + 2;
  // For the last field there is no following space; find returns npos, and substr stops at the end
  // of the line, so "invariants=PASS" yields "PASS".
  return line.substr(value, line.find(' ', value) - value);
}

TEST(PhaseLineTest, WritesEveryKeyInOrderWithThreeDecimals) {
  PhysicalExchangePhase output = two_tile_output();
  output.initial_horizon_cycles = 900;
  output.horizon_cycles = 812;
  output.endpoint_lower_bound_cycles = 700;
  output.neighborhood_improvements = 2;
  // Programs of 5, 1 and 12 words give rowWords=18 as their sum and maximumRowWords=12 as the
  // longest.
  output.programs = {std::vector<std::uint32_t>(5, 1), {0x43A00000}, std::vector<std::uint32_t>(12, 1)};
  // Nearest rank over four values: median index ceil(4 * 50 / 100) - 1 = 1 gives 2.0004, printed
  // 2.000; p95 index ceil(3.8) - 1 = 3 gives 1234.5678, printed 1234.568.
  const std::vector<double> scheduling{0.5, 2.0004, 3.2466, 1234.5678};
  // Median index of three is ceil(1.5) - 1 = 1, so 0.0131 prints as 0.013, while 7.0 appears
  // nowhere.
  const std::vector<double> validation{0.0125, 0.0131, 7.0};

  // The gap is 812 - 700 = 112.
  EXPECT_EQ(phase_line(three_transfers(), output, {scheduling, validation}),
            "phase=42 transfers=3 destinations=6 initialHorizonCycles=900 horizonCycles=812 "
            "endpointLowerBoundCycles=700 lowerBoundGapCycles=112 neighborhoodImprovements=2 rowWords=18 "
            "maximumRowWords=12 scheduleCodegenMinMs=0.500 scheduleCodegenMedianMs=2.000 "
            "scheduleCodegenP95Ms=1234.568 scheduleCodegenMaxMs=1234.568 validationMedianMs=0.013 invariants=PASS");
}

TEST(PhaseLineTest, ClampsTheGapAndCountsEmptyPrograms) {
  struct Case {
    std::string name;
    std::uint32_t horizon;
    std::uint32_t bound;
    std::vector<std::vector<std::uint32_t>> programs;
    std::string gap;
    std::string row_words;
    std::string maximum_row_words;
  };
  const std::vector<Case> cases{
      {"bound above the horizon", 100, 4000000000U, {{1, 2}}, "0", "2", "2"},
      {"bound equal to the horizon", 100, 100, {{1}, {1}}, "0", "2", "1"},
      {"no bound", 4294967295U, 0, {{1}}, "4294967295", "1", "1"},
      {"no programs", 5, 1, {}, "4", "0", "0"},
  };
  // With one duration, min, median, p95 and max are all that one value.
  const std::vector<double> once{1.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh output, so a change made in one case cannot carry into the
    // next.
    PhysicalExchangePhase output = two_tile_output();
    output.horizon_cycles = c.horizon;
    output.endpoint_lower_bound_cycles = c.bound;
    output.programs = c.programs;
    const std::string line = phase_line(three_transfers(), output, {once, once});
    EXPECT_EQ(field(line, "lowerBoundGapCycles"), c.gap);
    EXPECT_EQ(field(line, "rowWords"), c.row_words);
    EXPECT_EQ(field(line, "maximumRowWords"), c.maximum_row_words);
  }
}

// Nearest rank: index ceil(n * p / 100) - 1, clamped to the list.
TEST(PercentileTest, PicksTheNearestRank) {
  struct Case {
    std::size_t count;
    std::size_t median_index;
    std::size_t p95_index;
  };
  // Worked ranks: for 21 values the median is ceil(10.5) - 1 = 10 and p95 is ceil(19.95) - 1 = 19;
  // for 3 values they are ceil(1.5) - 1 = 1 and ceil(2.85) - 1 = 2.
  const std::vector<Case> cases{{1, 0, 0}, {2, 0, 1}, {10, 4, 9}, {20, 9, 18}, {100, 49, 94}, {3, 1, 2}, {21, 10, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} durations", c.count));
    // Distinct values: duration i is i + 1.25 ms, validation i is 500 + i ms.
    std::vector<double> scheduling;
    std::vector<double> validation;
    for (std::size_t i = 0; i < c.count; ++i) {
      // The offset 1.25 is exact in binary, so index k prints exactly as (k + 1).250 with no
      // rounding at the third decimal.
      scheduling.push_back(static_cast<double>(i) + 1.25);
      validation.push_back(500.0 + static_cast<double>(i));
    }
    EXPECT_EQ(percentile(scheduling, 50), scheduling[c.median_index]);
    EXPECT_EQ(percentile(scheduling, 95), scheduling[c.p95_index]);
    // At p = 0 the rank formula gives -1, which the clamp raises to the first element; at p = 100
    // it gives the last.
    EXPECT_EQ(percentile(scheduling, 0), scheduling.front());
    EXPECT_EQ(percentile(scheduling, 100), scheduling.back());

    const std::string line = phase_line(three_transfers(), two_tile_output(), {scheduling, validation});
    EXPECT_EQ(field(line, "scheduleCodegenMinMs"), "1.250");
    EXPECT_EQ(field(line, "scheduleCodegenMedianMs"), fmt::format("{}.250", c.median_index + 1));
    EXPECT_EQ(field(line, "scheduleCodegenP95Ms"), fmt::format("{}.250", c.p95_index + 1));
    EXPECT_EQ(field(line, "scheduleCodegenMaxMs"), fmt::format("{}.250", c.count));
    // The validation list has the same length as the scheduling list, so its median sits at the
    // same index and prints as 500 plus that index.
    EXPECT_EQ(field(line, "validationMedianMs"), fmt::format("{}.000", 500 + c.median_index));
  }
}

TEST(SameOutputTest, ComparesExactlyTheDeterministicFields) {
  struct Case {
    std::string name;
    std::function<void(PhysicalExchangePhase&)> change;
    bool same;
  };
  // Picks tile 1's only activity, the receive.
  const auto first_activity = [](PhysicalExchangePhase& o) -> ExchangeActivity& { return o.activities[1][0]; };
  // The first four cases change only search statistics, which the comparison ignores; every other
  // case changes a field or a list length, and each must make the outputs differ.
  const std::vector<Case> cases{
      {"unchanged", [](PhysicalExchangePhase&) {}, true},
      {"neighborhood improvements", [](PhysicalExchangePhase& o) { o.neighborhood_improvements = 7; }, true},
      {"initial horizon", [](PhysicalExchangePhase& o) { o.initial_horizon_cycles = 61; }, true},
      {"endpoint lower bound", [](PhysicalExchangePhase& o) { o.endpoint_lower_bound_cycles = 31; }, true},
      {"phase", [](PhysicalExchangePhase& o) { o.phase = 43; }, false},
      {"horizon", [](PhysicalExchangePhase& o) { o.horizon_cycles = 48; }, false},
      {"active", [](PhysicalExchangePhase& o) { o.active[1] = false; }, false},
      {"one program word", [](PhysicalExchangePhase& o) { o.programs[1][0] = 0x4; }, false},
      {"a program one word longer", [](PhysicalExchangePhase& o) { o.programs[0].push_back(0x43A00000); }, false},
      {"incoming base", [](PhysicalExchangePhase& o) { o.incoming_bases[1] = 0x2004; }, false},
      {"tile horizon", [](PhysicalExchangePhase& o) { o.tile_horizons[0] = 41; }, false},
      {"activity transfer", [&](PhysicalExchangePhase& o) { first_activity(o).transfer = 1; }, false},
      {"activity start", [&](PhysicalExchangePhase& o) { first_activity(o).start_cycle = 11; }, false},
      {"activity end", [&](PhysicalExchangePhase& o) { first_activity(o).end_cycle = 48; }, false},
      {"activity memory end", [&](PhysicalExchangePhase& o) { first_activity(o).memory_end_cycle = 48; }, false},
      {"activity address", [&](PhysicalExchangePhase& o) { first_activity(o).address = 0x2004; }, false},
      {"activity words", [&](PhysicalExchangePhase& o) { first_activity(o).words = 31; }, false},
      {"activity destinations", [&](PhysicalExchangePhase& o) { first_activity(o).destination_count = 2; }, false},
      {"activity kind", [&](PhysicalExchangePhase& o) { first_activity(o).kind = ExchangeActivityKind::PartnerBusy; },
       false},
      {"activity width", [&](PhysicalExchangePhase& o) { first_activity(o).width = ExchangeItemWidth::Paired64; },
       false},
      {"an activity missing", [](PhysicalExchangePhase& o) { o.activities[0].clear(); }, false},
      {"activities swapped between tiles",
       [](PhysicalExchangePhase& o) { std::swap(o.activities[0], o.activities[1]); }, false},
      {"patch row", [](PhysicalExchangePhase& o) { o.repeat_patches[1][0].row = 2; }, false},
      {"patch word", [](PhysicalExchangePhase& o) { o.repeat_patches[1][0].words[1] = 0x7; }, false},
      {"a patch missing", [](PhysicalExchangePhase& o) { o.repeat_patches[1].clear(); }, false},
      {"a tile more in one list", [](PhysicalExchangePhase& o) { o.tile_horizons.push_back(0); }, false},
  };
  const PhysicalExchangePhase reference = two_tile_output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the reference stays fixed for every comparison.
    PhysicalExchangePhase changed = reference;
    c.change(changed);
    EXPECT_EQ(same_output(reference, changed), c.same);
    // Both argument orders are checked, so a longer or changed list is detected on either side.
    EXPECT_EQ(same_output(changed, reference), c.same);
  }
}

}  // namespace
}  // namespace ploverkit
