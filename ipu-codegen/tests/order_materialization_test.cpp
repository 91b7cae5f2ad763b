// Materialising a given order: the orders it rejects, an empty order, and
// on generated phases the greedy schedule reproduced exactly from its own
// order while keeping data dependencies and memory elements apart.
#include "ipu_codegen/exchange/order_materialization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "ipu_codegen/exchange/greedy_materialization.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/memory_element.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "scheduler_fixtures.hpp"

namespace ipu_codegen::exchange {
namespace {

using fixtures::pending;
using fixtures::phase_topology;

TEST(OrderMaterializationTest, RejectedOrders) {
  const std::vector<PendingTransfer> dependent = {pending(0, {{1, 0x100}}, 32, {0}),
                                                  pending(1, {{2, 0x100}}, 32, {0x100})};
  const auto topology = phase_topology(4);
  const auto receive = *receive_configuration(dependent, 4);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> order;
    std::string message;
  };
  const std::string not_topological =
      "exchange-schedule invariant failed: exchange order is not a topological permutation";
  const std::vector<Case> cases = {
      {"predecessor after its successor", {1, 0}, not_topological},
      {"repeated index", {0, 0}, not_topological},
      {"index out of range", {0, 2}, not_topological},
      {"too long", {0, 1, 1}, "exchange address arithmetic overflowed"},
      {"too short", {0}, "exchange address arithmetic overflowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = materialize_schedule_order(topology, dependent, receive, 4, c.order, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
  const std::vector<std::uint32_t> good = {0, 1};
  const auto accepted = materialize_schedule_order(topology, dependent, receive, 4, good, false);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->placements[1]->start_cycle >= accepted->placements[0]->completion_cycle, true);
}

TEST(OrderMaterializationTest, EmptyOrderAndIndependentTransferLast) {
  const auto topology = phase_topology(4);
  const auto empty = materialize_schedule_order(topology, {}, *receive_configuration({}, 4), 4, {}, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->horizon_cycles, 0u);

  const std::vector<PendingTransfer> transfers = {pending(0, {{1, 0}}, 8, {0}), pending(2, {{3, 0}}, 8, {0})};
  const std::vector<std::uint32_t> order = {1, 0};
  const auto schedule =
      materialize_schedule_order(topology, transfers, *receive_configuration(transfers, 4), 4, order, false);
  ASSERT_TRUE(schedule.has_value());
  // Nothing holds transfer 0 back although it comes last.
  EXPECT_EQ(schedule->placements[0]->start_cycle, schedule->placements[1]->start_cycle);
}

// Generated phases of every kind: the greedy schedule is reproduced exactly by
// materialising its own order; every transfer completes after its data
// predecessors; no tile reads and writes one memory element at once.
TEST(MaterializationPropertyTest, GeneratedPhases) {
  int scheduled = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    const std::uint16_t tiles = static_cast<std::uint16_t>(4 + seed % 13);
    const auto problem = fixtures::generated_problem(seed, tiles, 5 + seed % 30);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto transfers = pending_from_problem(problem, tiles);
    ASSERT_TRUE(transfers.has_value()) << transfers.error().message();
    const auto receive = *receive_configuration(*transfers, tiles);
    const auto topology = phase_topology(tiles);
    const auto schedule = materialize_greedy_schedule_impl(topology, *transfers, receive, tiles, true);
    if (!schedule && fixtures::has_loopback(problem) &&
        schedule.error().message() == fixtures::loopback_send_start_failure) {
      continue;
    }
    ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
    ++scheduled;
    const auto replay = materialize_schedule_order(topology, *transfers, receive, tiles, schedule->order, false);
    ASSERT_TRUE(replay.has_value()) << replay.error().message();
    EXPECT_EQ(replay->activities, schedule->activities);
    EXPECT_EQ(replay->horizon_cycles, schedule->horizon_cycles);

    for (const MemoryDependency& pair : memory_dependencies(*transfers, tiles)) {
      EXPECT_GE(schedule->placements[pair.later]->start_cycle, schedule->placements[pair.earlier]->completion_cycle);
    }
    // The memory use of every send and receive, rebuilt from the activities.
    for (const auto& tile_activities : schedule->activities) {
      std::vector<MemoryAccess> sends;
      std::vector<MemoryAccess> receives;
      for (const ExchangeActivity& activity : tile_activities) {
        if (activity.kind == ExchangeActivityKind::Send) {
          sends.push_back(
              {(*transfers)[activity.transfer].source_elements, activity.start_cycle, activity.memory_end_cycle});
        } else if (activity.kind == ExchangeActivityKind::Receive) {
          receives.push_back({span_memory_elements(activity.address, activity.words), activity.start_cycle,
                              activity.memory_end_cycle});
        }
      }
      for (const MemoryAccess& send : sends) {
        for (const MemoryAccess& receive_access : receives) {
          EXPECT_FALSE(memory_accesses_collide(send, receive_access));
        }
      }
    }
  }
  EXPECT_GE(scheduled, 30);
}

// A candidate order is kept only when its horizon is below the bound, and
// placing stops early otherwise: against the full placement of the same
// order, a bound one above its horizon keeps exactly that schedule, the
// horizon itself or anything lower keeps nothing, and so does an order that
// breaks a dependency. Both the greedy order and the plain index order are
// tried, so that the early stop meets orders that end late as well as early.
TEST(MaterializationPropertyTest, PlacingBelowABoundKeepsOnlyShorterSchedules) {
  int compared = 0;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    const auto tiles = static_cast<std::uint16_t>(4 + seed % 11);
    const auto problem = fixtures::generated_problem(seed, tiles, 6 + seed % 25);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto transfers = pending_from_problem(problem, tiles);
    ASSERT_TRUE(transfers.has_value()) << transfers.error().message();
    const auto receive = *receive_configuration(*transfers, tiles);
    const auto topology = phase_topology(tiles);
    const auto greedy = materialize_greedy_schedule_impl(topology, *transfers, receive, tiles, false);
    if (!greedy) {
      continue;
    }
    std::vector<std::uint32_t> by_index(transfers->size());
    std::iota(by_index.begin(), by_index.end(), 0U);
    for (const auto& order : {greedy->order, by_index}) {
      const auto full = place_schedule_order(topology, *transfers, receive, tiles, order, false);
      if (!full) {
        continue;
      }
      ++compared;
      const std::uint32_t horizon = full->horizon_cycles;
      const auto kept = place_order_if_shorter(topology, *transfers, receive, tiles, order, horizon + 1);
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->activities, full->activities);
      EXPECT_EQ(kept->order, full->order);
      EXPECT_EQ(kept->horizon_cycles, horizon);
      for (const std::uint32_t bound : {horizon, horizon / 2, 1U}) {
        EXPECT_FALSE(place_order_if_shorter(topology, *transfers, receive, tiles, order, bound).has_value())
            << "bound " << bound;
      }
    }
    const auto dependencies = memory_dependencies(*transfers, tiles);
    if (!dependencies.empty()) {
      std::vector<std::uint32_t> broken = greedy->order;
      const auto later = std::ranges::find(broken, dependencies.begin()->later);
      const auto earlier = std::ranges::find(broken, dependencies.begin()->earlier);
      std::iter_swap(later, earlier);
      EXPECT_FALSE(place_order_if_shorter(topology, *transfers, receive, tiles, broken,
                                          std::numeric_limits<std::uint32_t>::max())
                       .has_value());
    }
  }
  EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace ipu_codegen::exchange
