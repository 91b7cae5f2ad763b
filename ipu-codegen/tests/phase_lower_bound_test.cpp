#include "ipu_codegen/exchange/phase_lower_bound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "scheduler_fixtures.hpp"

namespace ipu_codegen::exchange {
namespace {

ExchangeScheduleTransfer snapshot_transfer(std::uint16_t source, std::vector<ExchangeScheduleDestination> destinations,
                                           std::uint32_t words, std::vector<std::uint32_t> source_addresses,
                                           ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return {source, std::move(source_addresses), std::move(destinations), words, width};
}

struct Scheduled {
  PhaseLowerBound bound;
  std::uint32_t horizon = 0;
};

Scheduled schedule_and_bound(std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  const auto bound = problem_lower_bound(tile_count, problem);
  EXPECT_TRUE(bound.has_value()) << bound.error().message();
  const auto phase = schedule_exchange_problem(tile_count, problem);
  EXPECT_TRUE(phase.has_value()) << phase.error().message();
  return {bound.value_or(PhaseLowerBound{}), phase ? phase->horizon_cycles : 0};
}

// Hand-timed routes on C600 logical tiles 0, 1 and 2 (physical 0, 2 and 64):
// a 10-word point-to-point send from tile 0 to 1 has its payload at 140..150
// and its receive ends at 180 (payload 165..175); from 0 to 2 the payload is
// at 143..153 and the receive ends at 182; from 1 to 0 the payload is at
// 141..151 and the receive payload at 165..175, ending at 180.
TEST(PhaseLowerBound, TermsOfHandTimedPhases) {
  struct Case {
    std::string name;
    ExchangeScheduleProblem problem;
    PhaseLowerBound bound;
  };
  const std::vector<Case> cases = {
      {"one point-to-point transfer: the transfer itself",
       {0, {snapshot_transfer(0, {{1, 0x1000}}, 10, {0})}},
       {.endpoint_work = 10,
        .single_transfer = 180,
        .dependency_chain = 180,
        .send_bus = 180,
        .receive_bus = 180,
        .memory_element = 180,
        .contention = 180}},
      // Back to back on tile 0's send bus: the earliest payload start (140),
      // both payloads (20) and the shorter tail after a payload (29).
      {"two sends of one tile",
       {0, {snapshot_transfer(0, {{1, 0x1000}}, 10, {0}), snapshot_transfer(0, {{2, 0x1000}}, 10, {0x100})}},
       {.endpoint_work = 20,
        .single_transfer = 182,
        .dependency_chain = 182,
        .send_bus = 189,
        .receive_bus = 182,
        .memory_element = 189,
        .contention = 189}},
      // Transfer 1 reads what transfer 0 writes on tile 1, so it starts at
      // transfer 0's completion (175) and lasts 180 from there.
      {"a read after a write",
       {0, {snapshot_transfer(0, {{1, 0x1000}}, 10, {0}), snapshot_transfer(1, {{0, 0x2000}}, 10, {0x1000})}},
       {.endpoint_work = 10,
        .single_transfer = 180,
        .dependency_chain = 355,
        .send_bus = 355,
        .receive_bus = 355,
        .memory_element = 355,
        .contention = 355}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scheduled scheduled = schedule_and_bound(4, c.problem);
    EXPECT_EQ(scheduled.bound, c.bound);
    EXPECT_LE(scheduled.bound.cycles(), scheduled.horizon);
  }
}

// A phase of one transfer is as long as that transfer placed alone, whatever
// its route: the bound meets the horizon exactly.
TEST(PhaseLowerBound, EqualsTheHorizonOfEverySingleTransferPhase) {
  struct Case {
    std::string name;
    ExchangeScheduleTransfer transfer;
  };
  const std::vector<Case> cases = {
      {"point to point, 4 words", snapshot_transfer(0, {{1, 0x1000}}, 4, {0})},
      {"point to point across the card", snapshot_transfer(3, {{1400, 0x1000}}, 700, {0x800})},
      {"multicast", snapshot_transfer(5, {{1, 0x1000}, {2, 0x2000}, {900, 0x3000}}, 333, {0})},
      {"multicast with a loopback", snapshot_transfer(7, {{7, 0x60000}, {20, 0x1000}}, 100, {0})},
      {"Repeat source addresses", snapshot_transfer(2, {{9, 0x1000}}, 64, {0, 0x20000, 0x40000})},
      {"Paired64 to one pair",
       snapshot_transfer(4, {{10, 0x1000}, {11, 0x1000}}, 400, {0}, ExchangeItemWidth::Paired64)},
      {"Paired64 to two pairs", snapshot_transfer(9, {{2, 0x1000}, {3, 0x1000}, {700, 0x2000}, {701, 0x2000}}, 1024,
                                                  {0x800}, ExchangeItemWidth::Paired64)},
      {"the largest payload", snapshot_transfer(100, {{1000, 0x1000}}, 4148, {0x10000})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scheduled scheduled = schedule_and_bound(1472, {0, {c.transfer}});
    EXPECT_EQ(scheduled.bound.single_transfer, scheduled.horizon);
    EXPECT_EQ(scheduled.bound.cycles(), scheduled.horizon);
  }
}

// Three multicasts that pairwise share a receiving tile but never all three on
// one tile: each tile's receive bus sees only two of them, yet all three are
// received one after another.
TEST(PhaseLowerBound, ChainsMulticastsThatPairwiseShareAReceiver) {
  const ExchangeScheduleProblem problem{0,
                                        {snapshot_transfer(0, {{4, 0x1000}, {5, 0x1000}}, 1000, {0}),
                                         snapshot_transfer(1, {{5, 0x2000}, {6, 0x2000}}, 1000, {0}),
                                         snapshot_transfer(2, {{4, 0x3000}, {6, 0x3000}}, 1000, {0})}};
  const Scheduled scheduled = schedule_and_bound(8, problem);
  EXPECT_GT(scheduled.bound.shared_receivers, scheduled.bound.receive_bus);
  EXPECT_GE(scheduled.bound.shared_receivers, 3000u);
  EXPECT_LE(scheduled.bound.cycles(), scheduled.horizon);
}

TEST(PhaseLowerBound, PairedPartnerCarriesTheSendersPayload) {
  // Tile 5 sends on its own while its partner 4 sends a Paired64 payload that
  // holds 5 as well: the two payloads cannot overlap.
  const ExchangeScheduleProblem problem{
      0,
      {snapshot_transfer(4, {{0, 0x1000}, {1, 0x1000}}, 2000, {0}, ExchangeItemWidth::Paired64),
       snapshot_transfer(5, {{2, 0x1000}}, 1000, {0x8000})}};
  const Scheduled scheduled = schedule_and_bound(8, problem);
  EXPECT_GE(scheduled.bound.send_bus, 2000u);
  EXPECT_GT(scheduled.bound.send_bus, scheduled.bound.single_transfer);
  EXPECT_LE(scheduled.bound.cycles(), scheduled.horizon);
}

// Tile 1 receives one payload and sends another from the same 16 KiB memory
// element: no data dependency, but the send and the receive cannot overlap in
// time. From another element they can.
TEST(PhaseLowerBound, SerialisesASendAndAReceiveOfOneMemoryElement) {
  struct Case {
    std::string name;
    std::uint32_t send_address;
    bool serial;
  };
  const std::vector<Case> cases = {
      {"same element, other bytes", 0x2000, true},
      {"next element", 0x4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExchangeScheduleProblem problem{
        0,
        {snapshot_transfer(0, {{1, 0x1000}}, 1000, {0}), snapshot_transfer(1, {{2, 0x8000}}, 1000, {c.send_address})}};
    const Scheduled scheduled = schedule_and_bound(4, problem);
    if (c.serial) {
      EXPECT_GE(scheduled.bound.memory_element, 2000u);
      EXPECT_EQ(scheduled.bound.cycles(), scheduled.bound.memory_element);
    } else {
      EXPECT_EQ(scheduled.bound.memory_element, scheduled.bound.single_transfer);
      EXPECT_LT(scheduled.bound.cycles(), 2000u);
    }
    EXPECT_LE(scheduled.bound.cycles(), scheduled.horizon);
  }
}

TEST(PhaseLowerBound, EmptyPhaseIsZero) {
  const auto bound = problem_lower_bound(16, {3, {}});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound, PhaseLowerBound{});
}

TEST(PhaseLowerBound, FailsLikeThePlacementOfAnUnplaceableTransfer) {
  // A Paired64 payload of 65 items to the tile pair on row 7 needs coincident
  // receive controls; the scheduler rejects it with the same error.
  const ExchangeScheduleProblem problem{
      0, {snapshot_transfer(0, {{14, 0x1000}, {15, 0x1000}}, 2 * 65, {0}, ExchangeItemWidth::Paired64)}};
  const auto bound = problem_lower_bound(16, problem);
  const auto phase = schedule_exchange_problem(16, problem);
  ASSERT_FALSE(phase.has_value());
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), phase.error().message());
  EXPECT_EQ(bound.error().message(), "exchange schedule is not encodable: paired receive coincident controls");
}

}  // namespace
}  // namespace ipu_codegen::exchange
