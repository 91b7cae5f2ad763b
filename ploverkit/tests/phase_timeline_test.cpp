// The timeline recomputed from a phase's result against the scheduler's own
// placements on every bundled sample: the same completions and critical
// predecessors, hence the same critical path the improvement search follows.
#include "phase_timeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bundled_samples.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeItemWidth;
using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleSnapshot;
using ipu_codegen::exchange::ExchangeScheduleTransfer;
using ipu_codegen::exchange::MemoryDependency;
using ipu_codegen::exchange::TransferPlacement;
using test_support::bundled_samples;
using test_support::read_sample;

// The placements of the schedule the driver returns, taken from the stages
// the driver runs.
std::vector<std::optional<TransferPlacement>> scheduler_placements(const ExchangeScheduleProblem& problem,
                                                                   std::uint16_t tile_count) {
  using namespace ipu_codegen::exchange;
  // The C600 topology's physical tile list is cut to its first tile_count entries, so the topology
  // has exactly the snapshot's tile count.
  const auto physical = ipu_exchange::Topology::c600().physical();
  const auto topology =
      ipu_exchange::Topology::create(std::vector<std::uint16_t>(physical.begin(), physical.begin() + tile_count));
  // The same stages the driver runs, called one after another; each stage's result feeds the next.
  const auto pending = pending_from_problem(problem, tile_count);
  const auto receive = receive_configuration(*pending, tile_count);
  auto improved = optimize_pending_schedule(*topology, *pending, *receive, tile_count);
  EXPECT_TRUE(improved.has_value());
  // One optional placement per transfer, in transfer order, moved out of the improved schedule.
  return std::move(improved->schedule.placements);
}

TEST(PhaseTimelineTest, MatchesTheSchedulersPlacementsOnEveryBundledSample) {
  for (const std::filesystem::path& sample : bundled_samples()) {
    const ExchangeScheduleSnapshot snapshot = read_sample(sample);
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      SCOPED_TRACE(sample.filename().string() + " phase " + std::to_string(problem.phase));
      // Phases the scheduler refuses are skipped; the rest give the output that phase_timeline
      // rebuilds its timeline from.
      const auto output = ipu_codegen::exchange::schedule_exchange_problem(snapshot.tile_count, problem);
      if (!output) {
        continue;  // a sample may hold a phase that fails cleanly
      }
      const auto timeline = phase_timeline(problem, snapshot.tile_count, *output);
      ASSERT_TRUE(timeline.has_value());
      const auto placements = scheduler_placements(problem, snapshot.tile_count);
      // The timeline holds one entry per transfer, at the same index as the scheduler's placement.
      ASSERT_EQ(timeline->transfers.size(), placements.size());
      for (std::size_t t = 0; t < placements.size(); ++t) {
        SCOPED_TRACE("transfer " + std::to_string(t));
        ASSERT_TRUE(placements[t].has_value());
        EXPECT_EQ(timeline->transfers[t].start_cycle, placements[t]->start_cycle);
        EXPECT_EQ(timeline->transfers[t].completion_cycle, placements[t]->completion_cycle);
        EXPECT_EQ(timeline->transfers[t].critical_predecessor, placements[t]->critical_predecessor);
      }
      // The path ends with the latest completion (the highest index among
      // equals) and each step is its successor's critical predecessor.
      ASSERT_FALSE(timeline->critical_path.empty());
      // The >= comparison lets a later index win ties: completions {10, 12, 12} make last 2, which
      // the path must end on.
      std::uint32_t last = 0;
      for (std::uint32_t t = 0; t < placements.size(); ++t) {
        if (placements[t]->completion_cycle >= placements[last]->completion_cycle) {
          last = t;
        }
      }
      EXPECT_EQ(timeline->critical_path.back(), last);
      // The path's first entry either has no critical predecessor or has one that already lies on
      // the path, so the walk back did not stop short.
      EXPECT_FALSE(placements[timeline->critical_path.front()]->critical_predecessor.has_value() &&
                   std::ranges::find(timeline->critical_path,
                                     *placements[timeline->critical_path.front()]->critical_predecessor) ==
                       timeline->critical_path.end());
      // Each step after the first must name the step before it as its critical predecessor.
      for (std::size_t k = 1; k < timeline->critical_path.size(); ++k) {
        EXPECT_EQ(placements[timeline->critical_path[k]]->critical_predecessor, timeline->critical_path[k - 1]);
      }
    }
  }
}

// One 16-word Word32 transfer from a single source address to a single destination tile and
// address.
ExchangeScheduleTransfer word_transfer(std::uint16_t source, std::uint32_t source_address, std::uint16_t destination,
                                       std::uint32_t address) {
  return ExchangeScheduleTransfer{.source = source,
                                  .source_addresses = {source_address},
                                  .destinations = {{.tile = destination, .address = address}},
                                  .words = 16,
                                  .width = ExchangeItemWidth::Word32};
}

struct PathCase {
  std::string name;
  std::vector<ExchangeScheduleTransfer> transfers;
  std::vector<MemoryDependency> dependencies;
  std::vector<std::uint32_t> critical_path;
};

// The path follows which tile sides are busy. In "one source", two transfers from tile 0 with no
// dependency still chain as {0, 1}. In "dependency", transfer 1 waits for transfer 0's data, yet
// the path is {1} alone.
TEST(PhaseTimelineTest, FollowsTheBusySidesOfTilesNotTheDataDependencies) {
  const std::vector<PathCase> cases{
      // The second send waits for tile 0's send side, held by the first.
      {"one source", {word_transfer(0, 0x1000, 1, 0x2000), word_transfer(0, 0x9000, 2, 0x2000)}, {}, {0, 1}},
      // Transfer 1 forwards what transfer 0 wrote into tile 1: the dependency
      // bounds its start, and the source tile's own send side had no user.
      {"dependency", {word_transfer(0, 0x1000, 1, 0x2000), word_transfer(1, 0x2000, 2, 0x3000)}, {{0, 1}}, {1}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExchangeScheduleProblem problem{.phase = 9, .transfers = c.transfers};
    const auto output = ipu_codegen::exchange::schedule_exchange_problem(8, problem);
    ASSERT_TRUE(output.has_value());
    const auto timeline = phase_timeline(problem, 8, *output);
    ASSERT_TRUE(timeline.has_value());
    // Only the second case expects a dependency: transfer 0 writes tile 1 at 0x2000 and transfer 1
    // reads from there. In the first case both writes use 0x2000 but on tiles 1 and 2.
    EXPECT_EQ(timeline->dependencies, c.dependencies);
    EXPECT_EQ(timeline->critical_path, c.critical_path);
    if (!c.dependencies.empty()) {
      // When a dependency exists, the reader may not start before the writer completes.
      EXPECT_GE(timeline->transfers[1].start_cycle, timeline->transfers[0].completion_cycle);
    }
  }
}

TEST(PhaseTimelineTest, CountsBusCyclesPerTileSide) {
  // A Paired64 send from tile 0 holds its partner tile 1's send side too.
  const ExchangeScheduleProblem problem{
      .phase = 3,
      .transfers = {
          ExchangeScheduleTransfer{.source = 0,
                                   .source_addresses = {0x1000},
                                   .destinations = {{.tile = 4, .address = 0x2000}, {.tile = 5, .address = 0x2000}},
                                   .words = 256,
                                   .width = ExchangeItemWidth::Paired64},
          word_transfer(4, 0x8000, 6, 0x4000)}};
  // Eight tiles, so tiles 6 and 7 exist; tile 7 takes part in no transfer.
  const auto output = ipu_codegen::exchange::schedule_exchange_problem(8, problem);
  ASSERT_TRUE(output.has_value());
  const auto timeline = phase_timeline(problem, 8, *output);
  ASSERT_TRUE(timeline.has_value());
  // The reference totals sum each activity's end minus start per tile, taken straight from the
  // scheduler's output.
  std::vector<std::uint64_t> send(8, 0);
  std::vector<std::uint64_t> receive(8, 0);
  for (std::size_t tile = 0; tile < 8; ++tile) {
    for (const auto& activity : output->activities[tile]) {
      // Every activity kind other than Receive is counted on the send side.
      auto& total = activity.kind == ipu_codegen::exchange::ExchangeActivityKind::Receive ? receive : send;
      total[tile] += activity.end_cycle - activity.start_cycle;
    }
  }
  for (std::size_t tile = 0; tile < 8; ++tile) {
    SCOPED_TRACE(tile);
    EXPECT_EQ(timeline->tiles[tile].send_cycles, send[tile]);
    EXPECT_EQ(timeline->tiles[tile].receive_cycles, receive[tile]);
  }
  // Tile 1 is no transfer's source, so its send cycles come only from partnering tile 0's Paired64
  // send.
  EXPECT_GT(send[1], 0U);  // the partner
  EXPECT_GT(send[4], 0U);  // tile 4 receives, then sends
  EXPECT_GT(receive[4], 0U);
  // An idle tile has zero on both sides.
  EXPECT_EQ(send[7] + receive[7], 0U);
}

TEST(PhaseTimelineTest, AnEmptyPhaseHasNoPath) {
  const ExchangeScheduleProblem problem{.phase = 1, .transfers = {}};
  const auto output = ipu_codegen::exchange::schedule_exchange_problem(4, problem);
  ASSERT_TRUE(output.has_value());
  const auto timeline = phase_timeline(problem, 4, *output);
  ASSERT_TRUE(timeline.has_value());
  // With no transfers there is no latest completion to end a path on, so both the path and the
  // per-transfer list stay empty.
  EXPECT_TRUE(timeline->critical_path.empty());
  EXPECT_TRUE(timeline->transfers.empty());
}

}  // namespace
}  // namespace ploverkit
