#include "ipu_codegen/exchange/order/critical_neighborhood.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "order_fixtures.hpp"

namespace ipu_codegen::exchange::order {
namespace {

using order_fixtures::chained_placements;
using order_fixtures::point;
using ::testing::ElementsAreArray;
using ::testing::Optional;

using Order = std::vector<std::uint32_t>;

TEST(RepairReady, GreatestKeyIsTheMostUrgent) {
  const RepairReady base{4, 100, 1, false, 50, 40, 7};
  struct Case {
    std::string name;
    RepairReady more_urgent;
  };
  auto with = [&](auto change) {
    RepairReady key = base;
    change(key);
    return key;
  };
  const std::vector<Case> cases = {
      {"earlier bucket", with([](RepairReady& k) { k = {3, 900, 0, false, 0, 99, 99}; })},
      {"earlier ready cycle", with([](RepairReady& k) {
         k.ready_cycle = 99;
         k.contiguous_destinations = 0;
       })},
      {"more contiguous destinations", with([](RepairReady& k) {
         k.contiguous_destinations = 2;
         k.endpoint_load = 0;
       })},
      {"inside the neighbourhood", with([](RepairReady& k) {
         k.in_neighborhood = true;
         k.endpoint_load = 0;
       })},
      {"more loaded endpoints", with([](RepairReady& k) {
         k.endpoint_load = 51;
         k.position = 90;
       })},
      {"earlier position", with([](RepairReady& k) {
         k.position = 39;
         k.transfer = 90;
       })},
      {"lower index", with([](RepairReady& k) { k.transfer = 6; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(c.more_urgent, base);
    EXPECT_LT(base, c.more_urgent);
  }
  EXPECT_EQ(base <=> base, std::strong_ordering::equal);
}

TEST(CriticalNeighborhoodOrder, NeedsTwoTransfersInTheNeighbourhood) {
  struct Case {
    std::string name;
    std::vector<PendingTransfer> transfers;
    Order current;
    Order chain;
    bool builds;
  };
  const std::vector<Case> cases = {
      // Every tile's timeline has length 1, so the window adds nothing.
      {"single critical transfer on separate tiles", {point(0, 1), point(2, 3)}, {0, 1}, {1}, false},
      {"critical path of two", {point(0, 1), point(2, 3)}, {0, 1}, {0, 1}, true},
      // Tile 0's timeline has two entries: the window of 1 takes in both.
      {"window on a shared tile", {point(0, 1), point(0, 2)}, {0, 1}, {1}, true},
      {"nothing placed", {point(0, 1), point(0, 2)}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placements = chained_placements(c.transfers.size(), c.current, c.chain);
    const std::optional<Order> order = critical_neighborhood_order(c.transfers, 4, c.current, placements);
    EXPECT_EQ(order.has_value(), c.builds);
  }
}

TEST(CriticalNeighborhoodOrder, RanksByBucketThenNeighbourhoodThenPosition) {
  // Six transfers on separate tiles with equal work: clocks, contiguity and
  // loads never differ, so the order is the static one. Six transfers make
  // buckets of two positions; a transfer the guide lacks goes after all the
  // others, and a repeated one counts at its last position. `placed` complete
  // in that order and `chain` is the critical path, which marks the
  // neighbourhood (each tile's timeline holds one transfer, so no more).
  struct Case {
    std::string name;
    Order guide;
    Order placed;
    Order chain;
    Order expected;
  };
  const std::vector<Case> cases = {
      {"complete guide", {5, 4, 3, 2, 1, 0}, {5, 4, 3, 2, 1, 0}, {2, 0}, {5, 4, 2, 3, 0, 1}},
      {"guide lacking transfers and repeating one", {3, 0, 5, 3}, {0, 5, 3, 4}, {0, 3, 4}, {0, 3, 5, 4, 1, 2}},
  };
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t tile = 0; tile < 12; tile += 2) {
    transfers.push_back(point(tile, static_cast<std::uint16_t>(tile + 1)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placements = chained_placements(transfers.size(), c.placed, c.chain);
    EXPECT_THAT(critical_neighborhood_order(transfers, 12, c.guide, placements),
                Optional(ElementsAreArray(c.expected)));
  }
}

TEST(CriticalNeighborhoodOrder, CriticalPathEndsAtTheHighestIndexAmongTheLatest) {
  // Transfers 1 and 2 complete together; only 2 has a predecessor, so the
  // neighbourhood has two transfers only when the path starts from 2.
  const std::vector<PendingTransfer> transfers = {point(0, 1), point(2, 3), point(4, 5)};
  const Order current = {0, 1, 2};
  auto placements = chained_placements(transfers.size(), current, Order{0, 2});
  placements[1]->completion_cycle = placements[2]->completion_cycle;
  EXPECT_THAT(critical_neighborhood_order(transfers, 6, current, placements), Optional(ElementsAreArray(current)));
}

TEST(CriticalNeighborhoodOrder, StopsAtACycleOfCriticalPredecessors) {
  const std::vector<PendingTransfer> transfers = {point(0, 1), point(2, 3), point(4, 5)};
  const Order current = {0, 1, 2};
  auto placements = chained_placements(transfers.size(), current, {});
  placements[2]->critical_predecessor = 1;
  placements[1]->critical_predecessor = 2;
  const std::optional<Order> order = critical_neighborhood_order(transfers, 6, current, placements);
  EXPECT_THAT(order, Optional(ElementsAreArray(current)));
}

TEST(CriticalNeighborhoodOrder, PrefersTheTransferContinuingAContiguousReceive) {
  // Transfers 0, 2 and 3 go from tile 0 to tile 1 (one group); 0 writes
  // 0x1000..0x1040. Positions put 2 before 3 in the same bucket (W = 2), and
  // they are ready at the same cycle once 0 is placed. Transfer 1 is elsewhere.
  struct Case {
    std::string name;
    std::uint32_t third_address;
    Order expected;
  };
  const std::vector<Case> cases = {
      {"3 continues at 0x1040", 0x1040, {0, 1, 3, 2}},
      {"nothing continues", 0x3000, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PendingTransfer> transfers = {point(0, 1, 16, 0x1000), point(2, 3), point(0, 1, 16, 0x2000),
                                                    point(0, 1, 16, c.third_address)};
    const Order current = {0, 1, 2, 3};
    const auto placements = chained_placements(transfers.size(), current, Order{0, 2, 3});
    EXPECT_THAT(critical_neighborhood_order(transfers, 4, current, placements), Optional(ElementsAreArray(c.expected)));
  }
}

TEST(CriticalNeighborhoodOrder, KeepsTheCurrentOrderWhenCyclesLeave32Bits) {
  // Five transfers from tile 0 to tiles 1..5. Within the first bucket (W = 2)
  // the repair puts transfer 1 first, since its endpoints carry more work;
  // with huge transfers the clocks pass 32 bits before it finishes.
  constexpr std::uint32_t huge = 0x3FFFFFFF;
  struct Case {
    std::string name;
    std::vector<std::uint32_t> words;
    Order expected;
  };
  const Order current = {0, 1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"small transfers are repaired", {16, 32, 32, 32, 32}, {1, 0, 2, 3, 4}},
      {"finish cycle beyond 32 bits", {huge - 15, huge, huge, huge, huge}, current},
      {"receive end beyond 32 bits", {16, 0x40000000, 16, 16, 16}, current},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PendingTransfer> transfers;
    for (std::uint16_t tile = 1; tile <= 5; ++tile) {
      transfers.push_back(point(0, tile, c.words[tile - 1]));
    }
    const auto placements = chained_placements(transfers.size(), current, Order{4});
    EXPECT_THAT(critical_neighborhood_order(transfers, 6, current, placements), Optional(ElementsAreArray(c.expected)));
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange::order
