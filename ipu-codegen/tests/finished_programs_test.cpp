// The finished programs a schedule keeps: the driver hands them out instead
// of finishing again, so they must be exactly what finishing the schedule as
// it stands gives, and must not survive a change of the schedule.
#include <gtest/gtest.h>

#include <vector>

#include "ipu_codegen/exchange/greedy_materialization.hpp"
#include "ipu_codegen/exchange/materialized_schedule.hpp"
#include "ipu_codegen/exchange/order_materialization.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "scheduler_fixtures.hpp"

namespace ipu_codegen::exchange {
namespace {

using fixtures::phase_topology;

// Generated phases: the greedy stage's and the order materialisation's kept
// programs equal a fresh finish; placing an order without finishing gives the
// same schedule with no programs; the driver's output carries those programs.
TEST(FinishedProgramsTest, KeptProgramsEqualAFreshFinish) {
  int checked = 0;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    const auto tiles = static_cast<std::uint16_t>(4 + seed % 11);
    const auto problem = fixtures::generated_problem(seed, tiles, 6 + seed % 25);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto transfers = pending_from_problem(problem, tiles);
    ASSERT_TRUE(transfers.has_value()) << transfers.error().message();
    const auto receive = *receive_configuration(*transfers, tiles);
    const auto topology = phase_topology(tiles);
    const auto greedy = materialize_greedy_schedule(topology, *transfers, receive, tiles);
    if (!greedy) {
      continue;  // the phase cannot be encoded; nothing is kept
    }
    ++checked;
    ASSERT_TRUE(greedy->programs.has_value());
    EXPECT_EQ(*greedy->programs, *greedy->builder.finish());

    const auto placed = place_schedule_order(topology, *transfers, receive, tiles, greedy->order, false);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_FALSE(placed->programs.has_value());
    EXPECT_EQ(placed->activities, greedy->activities);
    EXPECT_EQ(placed->horizon_cycles, greedy->horizon_cycles);

    const auto replay = materialize_schedule_order(topology, *transfers, receive, tiles, greedy->order, false);
    ASSERT_TRUE(replay.has_value()) << replay.error().message();
    ASSERT_TRUE(replay->programs.has_value());
    EXPECT_EQ(*replay->programs, *greedy->programs);

    const auto phase = schedule_exchange_problem(tiles, problem);
    ASSERT_TRUE(phase.has_value()) << phase.error().message();
    const auto improved = optimize_pending_schedule(topology, *transfers, receive, tiles);
    ASSERT_TRUE(improved.has_value());
    const auto finished = improved->schedule.builder.finish();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(phase->tile_horizons, finished->tile_cycles);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      if (finished->programs[tile]) {
        EXPECT_EQ(phase->programs[tile], *finished->programs[tile]) << "tile " << tile;
      }
    }
  }
  EXPECT_GE(checked, 20);
}

// Programs kept from before an append describe a schedule that no longer
// exists: the append drops them.
TEST(FinishedProgramsTest, AppendDropsKeptPrograms) {
  const std::uint16_t tiles = 4;
  const std::vector<PendingTransfer> transfers{fixtures::pending(0, {{1, 0x40000}}, 16, {0x100}),
                                               fixtures::pending(2, {{3, 0x40000}}, 16, {0x100})};
  const auto receive = *receive_configuration(transfers, tiles);
  const auto topology = phase_topology(tiles);
  MaterializedSchedule schedule(tiles, transfers);
  std::vector<TileLastTransfers> last(tiles);
  ASSERT_TRUE(schedule.append(topology, transfers, receive, 0, 0, false, last).has_value());
  auto first = schedule.builder.finish();
  ASSERT_TRUE(first.has_value());
  schedule.programs = std::move(*first);
  ASSERT_TRUE(schedule.append(topology, transfers, receive, 1, 0, false, last).has_value());
  EXPECT_FALSE(schedule.programs.has_value());
}

}  // namespace
}  // namespace ipu_codegen::exchange
