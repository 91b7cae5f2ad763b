#include "ipu_codegen/exchange/materialized_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "ipu_codegen/exchange/greedy_materialization.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order_materialization.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_exchange/exchange_route.hpp"
#include "scheduler_fixtures.hpp"

namespace ipu_codegen::exchange {
namespace {

using ipu_exchange::ExchangeError;
using ipu_exchange::ExchangeRow;
using fixtures::pending;
using fixtures::phase_topology;

constexpr auto Paired64 = ExchangeItemWidth::Paired64;

// Appends transfers in index order, each at min_offset 0, on a fresh schedule.
struct Placement {
  explicit Placement(std::vector<PendingTransfer> pending, std::uint16_t tile_count = 16)
      : tiles(tile_count),
        topology(phase_topology(tile_count)),
        transfers(std::move(pending)),
        receive(*receive_configuration(transfers, tile_count)),
        schedule(tile_count, transfers),
        last(tile_count) {}

  std::expected<std::uint32_t, ExchangeLoweringError> append(std::size_t index, std::uint32_t min_offset = 0) {
    return schedule.append(topology, transfers, receive, index, min_offset, false, last);
  }

  std::uint16_t tiles;
  ipu_exchange::Topology topology;
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  MaterializedSchedule schedule;
  std::vector<TileLastTransfers> last;
};

const ExchangeActivity& only_activity(const MaterializedSchedule& schedule, std::uint16_t tile,
                                      ExchangeActivityKind kind) {
  for (const auto& activity : schedule.activities[tile]) {
    if (activity.kind == kind) {
      return activity;
    }
  }
  ADD_FAILURE() << "no activity on tile " << tile;
  static const ExchangeActivity none;
  return none;
}

TEST(PatchReceiverAddressTest, PointerWordsTakeTheAddress) {
  const auto topology = ipu_exchange::Topology::c600();
  const std::vector<std::uint16_t> receivers = {1, 2};
  auto route = ipu_exchange::multicast(topology, 0, receivers, 100, 0);
  ASSERT_TRUE(route.has_value());
  ExchangeRow first = route->receiver_rows[0];
  ExchangeRow second = route->receiver_rows[1];
  ASSERT_EQ(first[2], 0x61994000u);
  ASSERT_EQ(second[2], 0x61A94000u);
  ASSERT_TRUE(patch_receiver_address(first, 0x100).has_value());
  ASSERT_TRUE(patch_receiver_address(second, 0x4C004).has_value());
  EXPECT_EQ(first, (ExchangeRow{0x41800003, 0x6400C000, 0x61980040, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0}));
  EXPECT_EQ(second, (ExchangeRow{0x41800003, 0x64000000, 0x61A93001, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0}));
}

TEST(PatchReceiverAddressTest, SendPicPairPointersAndFailures) {
  // A SENDPICP whose Pic value is a format change is skipped with both words;
  // the next one carries the pointer in its second word.
  ExchangeRow row = {0x41800003, 0xF8000000, 0x00000001, 0xF0000000, 0x00014000, 0x43A00000, 0, 0, 0};
  ASSERT_TRUE(patch_receiver_address(row, 0x200).has_value());
  EXPECT_EQ(row[2], 0x00000001u);
  EXPECT_EQ(row[4], 0x00000080u);

  const ExchangeRow no_pointer = {0x41800003, 0x641C0000, 0x43A00000, 0, 0, 0, 0, 0, 0};
  const ExchangeRow cut_pair = {0x41800003, 0, 0, 0, 0, 0, 0, 0, 0xF0000000};
  const ExchangeRow pointer = {0x41800003, 0x61994000, 0x43A00000, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    ExchangeRow row;
    std::uint32_t address;
    ExchangeError error;
  };
  const std::vector<Case> cases = {
      {"misaligned", pointer, 0x102, ExchangeError::address(0x102)},
      {"above 0xFFFFC", pointer, 0x100000, ExchangeError::address(0x100000)},
      {"no pointer", no_pointer, 0x100, ExchangeError::address(0x100)},
      {"SENDPICP cut off", cut_pair, 0x100, ExchangeError::schedule("truncated SENDPICP payload")},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = patch_receiver_address(c.row, c.address);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // 0xFFFFC is the last encodable address.
  ExchangeRow last = pointer;
  ASSERT_TRUE(patch_receiver_address(last, 0xFFFFC).has_value());
  EXPECT_EQ(last[1], 0x619BFFFFu);
}

TEST(MaterializedScheduleTest, ValidationBudgetFormula) {
  // One tile sending two transfers to one other tile: (2 + 0)(2 + 0 + 1) +
  // (0 + 2)(0 + 6 + 1) = 20, far below the floor.
  const std::vector<PendingTransfer> two = {pending(0, {{1, 0}}, 4, {0}), pending(0, {{1, 64}}, 4, {64})};
  EXPECT_EQ(phase_validation_budget(4, two), 0x20000000u);
  std::vector<PendingTransfer> many;
  for (std::uint32_t i = 0; i < 8000; ++i) {
    many.push_back(pending(0, {{1, 4 * i}}, 1, {4 * i}));
  }
  // (8000)(8001) + (8000)(24001) = 256016000, times 4.
  EXPECT_EQ(phase_validation_budget(4, many), 4u * 256016000u);
}

TEST(MaterializedScheduleTest, LoopbackRules) {
  struct Case {
    const char* name;
    PendingTransfer transfer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"only destination on the source, Word32", pending(2, {{2, 0x8000}}, 16, {0}), false},
      {"only destination on the source, Paired64", pending(2, {{2, 0x8000}}, 128, {0}, Paired64), false},
      {"Word32 multicast, loopback in another element", pending(2, {{3, 0}, {2, 0x8000}}, 16, {0}), true},
      {"Word32 multicast, loopback in the source element", pending(2, {{3, 0}, {2, 0x1000}}, 16, {0}), false},
      {"Word32 multicast, loopback in a Repeat source element",
       pending(2, {{3, 0}, {2, 0x8000}}, 16, {0, 0x8100}), false},
      {"Paired64 multicast with a loopback", pending(2, {{4, 0}, {5, 0}, {2, 0x8000}}, 128, {0}, Paired64), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Placement p({c.transfer});
    const auto result = p.append(0);
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "exchange-schedule invariant failed: multicast loopback requires separate source and destination "
              "memory elements");
  }
}

TEST(MaterializedScheduleTest, PayloadChecks) {
  Placement odd({pending(2, {{4, 0}, {5, 0}}, 129, {0}, Paired64)});
  const auto rejected = odd.append(0);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind(), ExchangeLoweringError::Kind::UnalignedPayload);

  Placement zero({pending(2, {{4, 0}}, 0, {0})});
  ASSERT_FALSE(zero.append(0).has_value());
  EXPECT_EQ(zero.append(0).error().kind(), ExchangeLoweringError::Kind::UnalignedPayload);

  // 128 words are 64 pairs, the shortest paired route; the partner is held busy.
  Placement paired({pending(2, {{4, 0}, {5, 0}}, 128, {0x100}, Paired64)});
  ASSERT_TRUE(paired.append(0).has_value());
  const auto& busy = only_activity(paired.schedule, 3, ExchangeActivityKind::PartnerBusy);
  const auto& send = only_activity(paired.schedule, 2, ExchangeActivityKind::Send);
  EXPECT_EQ(busy.start_cycle, send.start_cycle);
  EXPECT_EQ(busy.end_cycle, send.memory_end_cycle);
  EXPECT_EQ(busy.address, 0x100u);
  EXPECT_EQ(send.end_cycle - send.start_cycle, 64u);
}

TEST(MaterializedScheduleTest, RouteChoiceAndAddressErrors) {
  // Tile 1 is named once, at its incoming base: point to point. Tile 3 is
  // named twice: multicast routes with patched pointers.
  Placement p({pending(0, {{1, 0x40}}, 8, {0}), pending(0, {{3, 0x80}}, 8, {0x40}), pending(2, {{3, 0x100}}, 8, {0})});
  EXPECT_EQ(p.receive.incoming_bases[1], 0x40u);
  EXPECT_EQ(p.receive.incoming_bases[3], 0u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.append(i).has_value());
  }
  const auto programs = p.schedule.builder.finish();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();

  Placement bad({pending(0, {{1, 0x40}, {2, 0x102}}, 8, {0})});
  const auto result = bad.append(0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "tile address 0x102 is not encodable");
  Placement high({pending(0, {{1, 0x40}, {2, 0x100000}}, 8, {0})});
  EXPECT_EQ(high.append(0).error().message(), "tile address 0x100000 is not encodable");
}

TEST(MaterializedScheduleTest, MemoryShiftKeepsSendsAndReceivesOfOneElementApart) {
  // Transfer 0 writes tile 0's element (low, 0); transfer 1 then reads it.
  Placement after_receive({pending(1, {{0, 0x1000}, {5, 0}}, 100, {0}), pending(0, {{2, 0}, {6, 0}}, 100, {0x2000})});
  ASSERT_TRUE(after_receive.append(0).has_value());
  ASSERT_TRUE(after_receive.append(1).has_value());
  const auto& receive = only_activity(after_receive.schedule, 0, ExchangeActivityKind::Receive);
  const auto& send = only_activity(after_receive.schedule, 0, ExchangeActivityKind::Send);
  EXPECT_GE(send.start_cycle, receive.memory_end_cycle);

  // In another element nothing moves: the send overlaps the receive.
  Placement other_element({pending(1, {{0, 0x1000}, {5, 0}}, 100, {0}), pending(0, {{2, 0}, {6, 0}}, 100, {0x8000})});
  ASSERT_TRUE(other_element.append(0).has_value());
  ASSERT_TRUE(other_element.append(1).has_value());
  EXPECT_LT(only_activity(other_element.schedule, 0, ExchangeActivityKind::Send).start_cycle,
            only_activity(other_element.schedule, 0, ExchangeActivityKind::Receive).memory_end_cycle);

  // Transfer 0 reads tile 0's element; transfer 1 then writes it.
  Placement after_send({pending(0, {{2, 0}, {6, 0}}, 100, {0x1000}), pending(1, {{0, 0x2000}, {5, 0}}, 100, {0})});
  ASSERT_TRUE(after_send.append(0).has_value());
  ASSERT_TRUE(after_send.append(1).has_value());
  EXPECT_GE(only_activity(after_send.schedule, 0, ExchangeActivityKind::Receive).start_cycle,
            only_activity(after_send.schedule, 0, ExchangeActivityKind::Send).memory_end_cycle);
}

TEST(MaterializedScheduleTest, CriticalTileAndPredecessor) {
  Placement p({pending(5, {{3, 0}, {7, 0}}, 16, {0}), pending(4, {{3, 0x100}, {8, 0}}, 16, {0}),
               pending(9, {{10, 0}, {11, 0}}, 16, {0})});
  ASSERT_TRUE(p.append(0).has_value());
  // All tiles idle: the smallest endpoint tile bounds the start.
  EXPECT_EQ(p.schedule.placements[0]->critical_tile, 3);
  EXPECT_FALSE(p.schedule.placements[0]->critical_predecessor.has_value());
  // Tile 3 is now busy receiving transfer 0 and bounds transfer 1.
  ASSERT_TRUE(p.append(1).has_value());
  EXPECT_EQ(p.schedule.placements[1]->critical_tile, 3);
  EXPECT_EQ(p.schedule.placements[1]->critical_predecessor, 0u);
  // A lower bound beyond every endpoint's readiness makes the source critical.
  const auto completion = p.append(2, 5000);
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(p.schedule.placements[2]->critical_tile, 9);
  EXPECT_EQ(p.schedule.placements[2]->completion_cycle, *completion);
  EXPECT_GE(p.schedule.placements[2]->start_cycle, 5000u);
  EXPECT_EQ(p.schedule.order, (std::vector<std::uint32_t>{0, 1, 2}));
}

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
      {"earlier ready cycle wins over pressure", with([](auto& e) { e.ready_cycle = 51; e.pressure = 999; }), base},
      {"more pressure", with([](auto& e) { e.pressure = 99; e.fanout = 9; }), base},
      {"more destinations", with([](auto& e) { e.fanout = 1; e.items = 99; }), base},
      {"more items", with([](auto& e) { e.items = 9; e.source = 0; }), base},
      {"smaller source tile", with([](auto& e) { e.source = 5; e.transfer = 0; }), base},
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
  const std::vector<PendingTransfer> transfers = {pending(0, {{1, 0x0}}, 8, {0x0}), pending(0, {{1, 0x100}}, 64, {0x100}),
                                                  pending(0, {{1, 0x200}}, 32, {0x200})};
  const auto schedule = greedy(transfers);
  ASSERT_TRUE(schedule.has_value());
  EXPECT_EQ(schedule->order, (std::vector<std::uint32_t>{1, 2, 0}));
}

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
  const std::string not_topological = "exchange-schedule invariant failed: exchange order is not a topological permutation";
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
          sends.push_back({(*transfers)[activity.transfer].source_elements, activity.start_cycle,
                           activity.memory_end_cycle});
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
