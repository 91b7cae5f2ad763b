// A materialized schedule placed one transfer at a time: receiver address
// patching, the validation budget, loopback and payload rules, route and
// address errors, memory shifts and the critical tile of a placement.
#include "ipu_codegen/exchange/materialized_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_exchange/exchange_route.hpp"
#include "scheduler_fixtures.hpp"

namespace ipu_codegen::exchange {
namespace {

using fixtures::pending;
using fixtures::phase_topology;
using ipu_exchange::ExchangeError;
using ipu_exchange::ExchangeRow;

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

  // Every call uses the same topology, receive configuration and per-tile last transfers, so each
  // append sees the earlier placements. The returned value is the placement's completion cycle, as
  // CriticalTileAndPredecessor checks.
  std::expected<std::uint32_t, ExchangeLoweringError> append(std::size_t index, std::uint32_t min_offset = 0) {
    return schedule.append(topology, transfers, receive, index, min_offset, false, last);
  }

  // Members are declared in initialisation order. transfers is moved in before receive and
  // schedule read it, and swapping their declarations would make those two read an empty vector.
  std::uint16_t tiles;
  ipu_exchange::Topology topology;
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  MaterializedSchedule schedule;
  std::vector<TileLastTransfers> last;
};

// Returns the first activity of the given kind on the tile. If there is none, it records a failure
// and returns a static default activity, so callers can read its fields without holding a dangling
// reference.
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
  // A 100-word multicast from tile 0 to tiles 1 and 2 produces one receiver row per tile. Each row
  // carries a pointer word that patching must rewrite.
  auto route = ipu_exchange::multicast(topology, 0, receivers, 100, 0);
  ASSERT_TRUE(route.has_value());
  ExchangeRow first = route->receiver_rows[0];
  ExchangeRow second = route->receiver_rows[1];
  // These checks pin the pointer words before patching, so the full-row comparisons below fail
  // when the route rows change, not only when patching does.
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
  // An address is rejected if it is not word-aligned or lies above 0xFFFFC. A row with no pointer
  // word reports an address error naming the requested address. A SENDPICP cut off by the row's
  // end reports a schedule error instead.
  const std::vector<Case> cases = {
      {"misaligned", pointer, 0x102, ExchangeError::address(0x102)},
      {"above 0xFFFFC", pointer, 0x100000, ExchangeError::address(0x100000)},
      {"no pointer", no_pointer, 0x100, ExchangeError::address(0x100)},
      {"SENDPICP cut off", cut_pair, 0x100, ExchangeError::schedule(ipu_exchange::reason::truncated_sendpicp_payload)},
  };
  // Each case is taken by value because patch_receiver_address rewrites the row in place and cases
  // is const.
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
  // With the formula result of 20, the budget returned is exactly the floor.
  EXPECT_EQ(phase_validation_budget(4, two), 0x20000000u);
  std::vector<PendingTransfer> many;
  // Each of the 8000 one-word transfers goes from tile 0 to tile 1 at its own address 4*i, so the
  // formula's terms grow quadratically past the floor.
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
  // Across these cases, only a Word32 multicast whose loopback copy lands in an element other than
  // the source's, including any Repeat source element, is accepted. A transfer whose only
  // destination is its source is rejected in both widths, and so is a Paired64 multicast that has
  // a loopback.
  const std::vector<Case> cases = {
      {"only destination on the source, Word32", pending(2, {{2, 0x8000}}, 16, {0}), false},
      {"only destination on the source, Paired64", pending(2, {{2, 0x8000}}, 128, {0}, Paired64), false},
      {"Word32 multicast, loopback in another element", pending(2, {{3, 0}, {2, 0x8000}}, 16, {0}), true},
      {"Word32 multicast, loopback in the source element", pending(2, {{3, 0}, {2, 0x1000}}, 16, {0}), false},
      {"Word32 multicast, loopback in a Repeat source element", pending(2, {{3, 0}, {2, 0x8000}}, 16, {0, 0x8100}),
       false},
      {"Paired64 multicast with a loopback", pending(2, {{4, 0}, {5, 0}, {2, 0x8000}}, 128, {0}, Paired64), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Placement per case checks each transfer on its own at index 0.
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
  // An odd word count of 129 cannot be split into Paired64 pairs.
  Placement odd({pending(2, {{4, 0}, {5, 0}}, 129, {0}, Paired64)});
  const auto rejected = odd.append(0);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind(), ExchangeLoweringError::Kind::UnalignedPayload);

  Placement zero({pending(2, {{4, 0}}, 0, {0})});
  ASSERT_FALSE(zero.append(0).has_value());
  // The rejected append leaves the schedule able to reject the same transfer again with the same
  // kind.
  EXPECT_EQ(zero.append(0).error().kind(), ExchangeLoweringError::Kind::UnalignedPayload);

  // 128 words are 64 pairs, the shortest paired route; the partner is held busy.
  Placement paired({pending(2, {{4, 0}, {5, 0}}, 128, {0x100}, Paired64)});
  ASSERT_TRUE(paired.append(0).has_value());
  const auto& busy = only_activity(paired.schedule, 3, ExchangeActivityKind::PartnerBusy);
  const auto& send = only_activity(paired.schedule, 2, ExchangeActivityKind::Send);
  // The partner tile is busy from the moment the send starts until the send's memory access ends,
  // at the send's own address. The send takes one cycle per pair: 128 words make 64 cycles.
  EXPECT_EQ(busy.start_cycle, send.start_cycle);
  EXPECT_EQ(busy.end_cycle, send.memory_end_cycle);
  EXPECT_EQ(busy.address, 0x100u);
  EXPECT_EQ(send.end_cycle - send.start_cycle, 64u);
}

TEST(MaterializedScheduleTest, RouteChoiceAndAddressErrors) {
  // Tile 1 is named once, at its incoming base: point to point. Tile 3 is
  // named twice: multicast routes with patched pointers.
  Placement p({pending(0, {{1, 0x40}}, 8, {0}), pending(0, {{3, 0x80}}, 8, {0x40}), pending(2, {{3, 0x100}}, 8, {0})});
  // Tile 1 is named only at 0x40, so that becomes its incoming base. Tile 3 is named at 0x80 and
  // at 0x100, so its base stays 0.
  EXPECT_EQ(p.receive.incoming_bases[1], 0x40u);
  EXPECT_EQ(p.receive.incoming_bases[3], 0u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.append(i).has_value());
  }
  // finish succeeding shows that the three appended routes, point to point and multicast, form a
  // valid program set together.
  const auto programs = p.schedule.builder.finish();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();

  // The first destination is valid, so the failure comes only from the second destination's
  // misaligned address 0x102.
  Placement bad({pending(0, {{1, 0x40}, {2, 0x102}}, 8, {0})});
  const auto result = bad.append(0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "tile address 0x102 is not encodable");
  // 0x100000 lies one word-step past the last encodable address, 0xFFFFC.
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
  // The send from the element written by transfer 0 must not start until the receive's memory
  // access has ended.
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
  // Tiles 3 and 8 appear in transfer 1 and tile 3 in transfer 0, so placing transfer 1 has to wait
  // for transfer 0 on tile 3.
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
  // order lists transfer indices in the sequence they were appended.
  EXPECT_EQ(p.schedule.order, (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace ipu_codegen::exchange
