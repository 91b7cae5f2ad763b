// The greedy materialization: the priority among ready transfers, field by
// field, the orders it produces on small phases whose answer is known, and
// runs on a used queue.
#include "ipu_codegen/exchange/greedy_materialization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "scheduler_fixtures.hpp"

namespace ipu_codegen::exchange {
namespace {

using fixtures::pending;
using fixtures::phase_topology;

TEST(ReadyTransferTest, GreedyPriorityFieldByField) {
  // Each pair: the first entry is placed after the second.
  const ReadyTransfer base{100, 2, 7, 50, 10, 4};
  auto with = [&](auto change) {
    ReadyTransfer entry = base;
    change(entry);
    return entry;
  };
  struct Case {
    const char* name;
    ReadyTransfer later;
    ReadyTransfer sooner;
  };
  const std::vector<Case> cases = {
      {"earlier ready cycle wins over pressure", with([](auto& e) {
         e.ready_cycle = 51;
         e.pressure = 999;
       }),
       base},
      {"more pressure", with([](auto& e) {
         e.pressure = 99;
         e.fanout = 9;
       }),
       base},
      {"more destinations", with([](auto& e) {
         e.fanout = 1;
         e.items = 99;
       }),
       base},
      {"more items", with([](auto& e) {
         e.items = 9;
         e.source = 0;
       }),
       base},
      {"smaller source tile", with([](auto& e) {
         e.source = 5;
         e.transfer = 0;
       }),
       base},
      {"smaller transfer index", with([](auto& e) { e.transfer = 8; }), base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.later < c.sooner);
    EXPECT_FALSE(c.sooner < c.later);
  }
  EXPECT_FALSE(base < base);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> greedy(const std::vector<PendingTransfer>& transfers,
                                                                  std::uint16_t tile_count = 16) {
  const auto receive = *receive_configuration(transfers, tile_count);
  return materialize_greedy_schedule_impl(phase_topology(tile_count), transfers, receive, tile_count, false);
}

TEST(GreedyMaterializationTest, EmptyPhase) {
  const auto schedule = greedy({});
  ASSERT_TRUE(schedule.has_value());
  EXPECT_EQ(schedule->horizon_cycles, 0u);
  EXPECT_TRUE(schedule->order.empty());
}

TEST(GreedyMaterializationTest, DependentChainInOrder) {
  // 0 writes tile 1, 1 reads it and writes tile 2, 2 reads that.
  const std::vector<PendingTransfer> chain = {pending(0, {{1, 0x100}}, 32, {0}), pending(1, {{2, 0x100}}, 32, {0x100}),
                                              pending(2, {{3, 0x100}}, 32, {0x100})};
  const auto schedule = greedy(chain);
  ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
  EXPECT_EQ(schedule->order, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_GE(schedule->placements[1]->start_cycle, schedule->placements[0]->completion_cycle);
  EXPECT_GE(schedule->placements[2]->start_cycle, schedule->placements[1]->completion_cycle);
  EXPECT_EQ(schedule->horizon_cycles, schedule->builder.event_cycles());
}

TEST(GreedyMaterializationTest, PriorityOrder) {
  // All ready at cycle 0: the most loaded tiles first (tiles 4 and 5 carry
  // 400 items), then the smaller source tile among equals.
  const std::vector<PendingTransfer> equal_start = {pending(6, {{7, 0}}, 8, {0}), pending(4, {{5, 0}}, 400, {0x100}),
                                                    pending(0, {{2, 0}}, 8, {0})};
  const auto by_pressure = greedy(equal_start);
  ASSERT_TRUE(by_pressure.has_value());
  EXPECT_EQ(by_pressure->order, (std::vector<std::uint32_t>{1, 2, 0}));

  // Once transfer 0 keeps tile 0 busy, transfer 1 (more pressure, but tile 0
  // is not ready) waits behind transfer 2, which can start at once.
  const std::vector<PendingTransfer> busy_source = {pending(0, {{1, 0}}, 400, {0}), pending(0, {{2, 0}}, 8, {0x1000}),
                                                    pending(3, {{4, 0}}, 8, {0})};
  const auto by_ready_cycle = greedy(busy_source);
  ASSERT_TRUE(by_ready_cycle.has_value());
  EXPECT_EQ(by_ready_cycle->order, (std::vector<std::uint32_t>{0, 2, 1}));
}

TEST(GreedyMaterializationTest, IdenticalEndpointsPlacedOneAtATimeInPriorityOrder) {
  const std::vector<PendingTransfer> transfers = {
      pending(0, {{1, 0x0}}, 8, {0x0}), pending(0, {{1, 0x100}}, 64, {0x100}), pending(0, {{1, 0x200}}, 32, {0x200})};
  const auto schedule = greedy(transfers);
  ASSERT_TRUE(schedule.has_value());
  EXPECT_EQ(schedule->order, (std::vector<std::uint32_t>{1, 2, 0}));
}

// Transfers ready at once with equal pressure (each carries the same items
// over all its tiles) go by the fields that never change: more destinations,
// then more items, the smaller source, the smaller index.
TEST(GreedyMaterializationTest, EqualReadyAndPressureGoByTheFixedFields) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::vector<std::uint32_t> order;
  };
  const std::vector<Case> cases = {
      {"more destinations before more items",
       {pending(0, {{1, 0}}, 12, {0}), pending(2, {{3, 0}, {4, 0}}, 8, {0})},
       {1, 0}},
      {"the smaller source", {pending(2, {{3, 0}}, 8, {0}), pending(0, {{1, 0}}, 8, {0})}, {1, 0}},
      {"the smaller index", {pending(0, {{1, 0}}, 8, {0}), pending(0, {{2, 0}}, 8, {0x100})}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = greedy(c.transfers);
    ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
    EXPECT_EQ(schedule->order, c.order);
  }
}

// A generated phase and the order the greedy run must place it in.
struct GeneratedOrderCase {
  std::uint32_t seed;
  std::uint16_t tiles;
  std::size_t transfers;
  std::vector<std::uint32_t> order;
};

template <class MakeProblem>
void expect_generated_orders(const std::vector<GeneratedOrderCase>& cases, MakeProblem make_problem) {
  for (const GeneratedOrderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    const auto transfers = pending_from_problem(make_problem(c.seed, c.tiles, c.transfers), c.tiles);
    ASSERT_TRUE(transfers.has_value()) << transfers.error().message();
    const auto schedule = greedy(*transfers, c.tiles);
    ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
    EXPECT_EQ(schedule->order, c.order);
  }
}

// In these generated phases a placement lands in an earlier gap of a tile and
// lowers the tile's readiness; the queued multicasts on that tile must be
// re-evaluated from the lower cycle. The orders are those of a queue that
// re-reads every tile of an entry at each refresh.
TEST(GreedyMaterializationTest, TileReadinessThatFallsIsSeenByQueuedTransfers) {
  const std::vector<GeneratedOrderCase> cases = {
      {1619, 11, 25, {2, 7, 20, 15, 14, 9, 4, 0, 3, 18, 12, 5, 1, 23, 8, 13, 17, 19, 16, 6, 22, 10, 11, 24, 21}},
      {1633, 12, 39, {20, 28, 15, 9,  8,  5,  19, 12, 18, 21, 0,  10, 13, 27, 33, 1,  6,  4,  17, 3,
                      7,  2,  26, 22, 30, 16, 14, 31, 23, 32, 29, 11, 35, 24, 38, 34, 25, 36, 37}},
  };
  expect_generated_orders(cases, fixtures::generated_problem);
}

// Phases of mostly wide multicasts: seven in ten transfers reach 10 to 14
// tiles, the others are long point-to-point sends, and buffers are reused so
// that data dependencies chain them. Their transfers average more than 8
// tiles each, so the queue keeps every transfer's pressure and readiness up
// to date through the placements instead of re-reading its tiles.
ExchangeScheduleProblem wide_multicast_problem(std::uint32_t seed, std::uint16_t tile_count, std::size_t count) {
  std::mt19937 rng(seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  ExchangeScheduleProblem problem{seed, {}};
  for (std::size_t i = 0; i < count; ++i) {
    ExchangeScheduleTransfer t;
    t.source = static_cast<std::uint16_t>(below(tile_count));
    t.words = 1 + below(120);
    t.source_addresses = {below(12) * 0x1000};
    const bool wide = below(10) < 7;
    const std::uint32_t fanout = wide ? 10 + below(5) : 1;
    if (!wide) {
      t.words = 100 + below(400);
    }
    std::vector<std::uint16_t> tiles;
    while (tiles.size() < fanout) {
      const auto tile = static_cast<std::uint16_t>(below(tile_count));
      if (tile != t.source && std::find(tiles.begin(), tiles.end(), tile) == tiles.end()) {
        tiles.push_back(tile);
      }
    }
    for (const auto tile : tiles) {
      t.destinations.push_back({tile, 0x20000 + below(12) * 0x1000});
    }
    problem.transfers.push_back(std::move(t));
  }
  return problem;
}

// The same orders as a queue that re-reads every tile of an entry at each
// refresh; in both phases a placement also lowers a tile's readiness.
TEST(GreedyMaterializationTest, WideMulticastsKeepPressureAndReadinessThroughPlacements) {
  const std::vector<GeneratedOrderCase> cases = {
      {1343, 23, 33, {3,  13, 6,  0,  30, 1,  21, 4,  32, 8,  2,  9,  5,  7,  11, 17, 10,
                      12, 23, 14, 15, 16, 18, 19, 20, 24, 25, 22, 28, 31, 27, 26, 29}},
      {2967, 23, 37, {0,  23, 7,  1,  2,  5,  4,  6,  14, 15, 10, 12, 9,  18, 3,  8,  11, 13, 19,
                      24, 25, 16, 17, 20, 31, 22, 27, 21, 26, 29, 28, 30, 32, 33, 34, 35, 36}},
  };
  expect_generated_orders(cases, wide_multicast_problem);
}

// Two independent multicasts of more than 8 tiles each, so that the queue
// keeps their pressures through the placements, ready at once: the heavy
// one, whose pressure is near 2^32, goes before the light one, which has
// more destinations but far less pressure. Both carry more words than an
// exchange can, so the run ends at the first one taken, and its error names
// it. At exactly 2^32 a queue that kept pressures in 32 bits when they do
// not fit would see the heavy one's as 0 and take the light one first.
TEST(GreedyMaterializationTest, PressuresNearThirtyTwoBitsKeepTheirOrder) {
  constexpr std::uint16_t tile_count = 33;
  constexpr std::uint32_t light_words = 5000;
  const auto multicast = [](std::uint16_t source, std::uint16_t destinations, std::uint32_t words) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> to;
    for (std::uint16_t k = 1; k <= destinations; ++k) {
      to.push_back({static_cast<std::uint16_t>(source + k), 0x20000});
    }
    return pending(source, std::move(to), words, {0});
  };
  // Over 16 tiles, the heavy multicast's pressure is 16 times its words.
  for (const std::uint32_t heavy_words : {1u << 28, (1u << 28) - 1}) {
    SCOPED_TRACE(testing::Message() << "heavy words " << heavy_words);
    const std::vector<PendingTransfer> transfers = {multicast(16, 16, light_words), multicast(0, 15, heavy_words)};
    const auto schedule = greedy(transfers, tile_count);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_NE(schedule.error().message().find("exchange count " + std::to_string(heavy_words) + " "), std::string::npos)
        << schedule.error().message();
  }
}

// Multicasts over the tiles from `first_tile` on, none of them on a lower
// tile, each to `fanout` destinations.
std::vector<PendingTransfer> multicast_block(std::uint32_t seed, std::uint16_t first_tile, std::uint16_t span,
                                             std::size_t count, std::uint32_t fanout) {
  std::mt19937 rng(seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto tile_below = [&](std::uint32_t n) { return static_cast<std::uint16_t>(first_tile + below(n)); };
  std::vector<PendingTransfer> block;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t source = tile_below(span);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    while (destinations.size() < fanout) {
      const std::uint16_t tile = tile_below(span);
      if (tile != source &&
          std::ranges::find(destinations, tile, [](const auto& d) { return d.first; }) == destinations.end()) {
        destinations.push_back({tile, 0x20000 + below(12) * 0x1000});
      }
    }
    block.push_back(pending(source, std::move(destinations), 1 + below(60), {below(12) * 0x1000}));
  }
  return block;
}

// A phase's transfers place the same way alone and after a large block of
// transfers on other tiles: nothing ties the two, and the block puts the
// phase's tile lists past 65,536 entries of the queue's flat list of tiles.
// The block of 3-destination multicasts leaves the queue re-reading tiles at
// its refreshes; the 11-destination ones make it keep every transfer's
// figures through the placements, and the largest one puts the phase's
// ranks past 16 bits (its transfers rank after the block's), so the queue
// must list them on its tiles in 32 bits.
TEST(GreedyMaterializationTest, TransfersPlaceAsAloneAfterALargeIndependentBlock) {
  constexpr std::uint16_t phase_tiles = 12;
  struct Case {
    const char* name;
    std::size_t count;
    std::uint32_t fanout;
    std::uint16_t block_tiles;  // the tiles the block spreads over
    std::vector<std::uint32_t> seeds;
  };
  const std::vector<Case> cases = {{"tiles re-read", 22'000, 3, 200, {3, 8, 146}},
                                   {"figures kept", 7'000, 11, 200, {3, 8, 146}},
                                   {"ranks past 16 bits", 65'537, 11, 1'400, {3}}};
  for (const Case& c : cases) {
    const std::uint16_t block_tiles = c.block_tiles;
    const auto block = multicast_block(5, phase_tiles, block_tiles, c.count, c.fanout);
    for (const std::uint32_t seed : c.seeds) {
      SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
      const auto alone = pending_from_problem(fixtures::generated_problem(seed, phase_tiles, 40), phase_tiles);
      ASSERT_TRUE(alone.has_value()) << alone.error().message();
      std::vector<PendingTransfer> combined = block;
      combined.insert(combined.end(), alone->begin(), alone->end());
      for (const bool checked : {false, true}) {
        const auto by_itself = materialize_greedy_schedule_impl(
            phase_topology(phase_tiles), *alone, *receive_configuration(*alone, phase_tiles), phase_tiles, checked);
        const auto tiles = static_cast<std::uint16_t>(phase_tiles + block_tiles);
        const auto together = materialize_greedy_schedule_impl(phase_topology(tiles), combined,
                                                               *receive_configuration(combined, tiles), tiles, checked);
        ASSERT_TRUE(by_itself.has_value()) << by_itself.error().message();
        ASSERT_TRUE(together.has_value()) << together.error().message();
        std::vector<std::uint32_t> order;
        for (const std::uint32_t i : together->order) {
          if (i >= block.size()) {
            order.push_back(static_cast<std::uint32_t>(i - block.size()));
          }
        }
        EXPECT_EQ(order, by_itself->order);
        for (std::size_t i = 0; i < alone->size(); ++i) {
          std::optional<TransferPlacement> placement = together->placements[block.size() + i];
          if (placement && placement->critical_predecessor) {
            *placement->critical_predecessor -= static_cast<std::uint32_t>(block.size());
          }
          EXPECT_EQ(placement, by_itself->placements[i]) << "transfer " << i;
        }
      }
    }
  }
}

// A queue keeps its ranks and seeding groups from one run to the next, and
// must start everything the placements change over: a run on a used queue
// (unchecked, then checked as the alignment retry makes it, then unchecked
// again) places exactly like a run on a fresh one. The wide multicasts take
// the path that keeps every transfer's pressure and readiness through the
// placements; seeds 112, 146 and 148 give phases whose checked run places
// differently from the unchecked one, so that a run that kept what the
// previous one left would go wrong.
TEST(GreedyMaterializationTest, RunsOnOneQueuePlaceLikeRunsOnFreshQueues) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem (*make)(std::uint32_t, std::uint16_t, std::size_t);
    std::uint16_t tiles;
  };
  const std::vector<Case> cases = {{"mixed", fixtures::generated_problem, 12},
                                   {"wide multicasts", wide_multicast_problem, 23}};
  std::vector<std::uint32_t> seeds(40);
  std::iota(seeds.begin(), seeds.end(), 0);
  seeds.insert(seeds.end(), {112, 146, 148});
  int checks_moved_placements = 0;
  for (const Case& c : cases) {
    int compared = 0;
    for (const std::uint32_t seed : seeds) {
      SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
      const auto transfers = pending_from_problem(c.make(seed, c.tiles, 20 + seed % 30), c.tiles);
      ASSERT_TRUE(transfers.has_value()) << transfers.error().message();
      const auto receive = *receive_configuration(*transfers, c.tiles);
      const auto topology = phase_topology(c.tiles);
      const MemoryDependencies dependencies = memory_dependencies(*transfers, c.tiles);
      GreedyQueue queue(*transfers, c.tiles, dependencies);
      std::vector<std::optional<TransferPlacement>> unchecked_placements;
      for (const bool checked : {false, true, false}) {
        const auto reused = materialize_greedy_schedule_impl(topology, *transfers, receive, c.tiles, checked, queue);
        const auto fresh =
            materialize_greedy_schedule_impl(topology, *transfers, receive, c.tiles, checked, &dependencies);
        ASSERT_EQ(reused.has_value(), fresh.has_value());
        if (!fresh) {
          EXPECT_EQ(reused.error().message(), fresh.error().message());
          continue;
        }
        ++compared;
        EXPECT_EQ(reused->order, fresh->order);
        EXPECT_EQ(reused->placements, fresh->placements);
        EXPECT_EQ(reused->activities, fresh->activities);
        EXPECT_EQ(reused->horizon_cycles, fresh->horizon_cycles);
        if (!checked) {
          unchecked_placements = fresh->placements;
        } else if (fresh->placements != unchecked_placements) {
          ++checks_moved_placements;
        }
      }
    }
    EXPECT_GE(compared, 90) << c.name;
  }
  EXPECT_GE(checks_moved_placements, 3);
}

}  // namespace
}  // namespace ipu_codegen::exchange
