#include "ipu_codegen/exchange/order/matching_wave.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "order_fixtures.hpp"

namespace ipu_codegen::exchange::order {
namespace {

using order_fixtures::point;
using order_fixtures::transfer;
using ::testing::ElementsAreArray;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

using Order = std::vector<std::uint32_t>;

// A guide order given to the wave order and the order it must produce.
struct GuidedOrderCase {
  std::string name;
  Order current;
  Order expected;
};

void expect_guided_orders(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                          const std::vector<GuidedOrderCase>& cases) {
  for (const GuidedOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(point_to_point_matching_wave_order(transfers, tile_count, c.current),
                Optional(ElementsAreArray(c.expected)));
  }
}

TEST(MatchingWaveOrder, DeclinesPhasesItCannotCut) {
  std::vector<PendingTransfer> busy;
  for (std::uint16_t tile = 3; tile < 12; ++tile) {
    busy.push_back(point(0, tile));
  }
  busy.push_back(point(1, 12));
  busy.push_back(point(2, 13));
  PendingTransfer odd_pairs = transfer(2, {{3, 0}}, 17, 0, ExchangeItemWidth::Paired64);
  odd_pairs.paired_source = 5;

  struct Case {
    std::string name;
    std::vector<PendingTransfer> transfers;
  };
  const std::vector<Case> cases = {
      {"one transfer", {point(0, 1)}},
      {"no transfers", {}},
      {"a multicast transfer", {point(0, 1), transfer(2, {{3, 0}, {4, 0}}, 16)}},
      // S = 3, R = 11, m = 3: tile 0 sends 9 > 2 * ceil(11 / 3) = 8.
      {"one tile sending far more than its share", busy},
      {"zero words", {point(0, 1), point(2, 3, 0)}},
      {"odd Paired64 word count", {point(0, 1), odd_pairs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(point_to_point_matching_wave_order(c.transfers, 16, {}), std::nullopt);
  }
}

TEST(MatchingWaveOrder, OneSenderGivesOneTransferPerWaveInPositionOrder) {
  // S = 1, R = 8, m = 1 and D = 8 <= 16: waves are built, each of one
  // transfer, since tile 0 can send only once per wave.
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t tile = 1; tile <= 8; ++tile) {
    transfers.push_back(point(0, tile, 4 * tile));
  }
  const Order current = {5, 2, 7, 0, 3, 6, 1, 4};
  EXPECT_THAT(point_to_point_matching_wave_order(transfers, 9, current), Optional(ElementsAreArray(current)));
}

TEST(MatchingWaveOrder, OneSenderTakesItsMostUrgentPairHeadEveryWave) {
  // Tile 0 sends twice to tile 1 (distinct receive addresses, so no
  // dependency) and once each to tiles 2 and 3: one transfer per wave. The
  // pair to tile 1 has a new head after each of its placements, so the
  // sender's next choice must come from the heads as they stand then.
  const std::vector<PendingTransfer> transfers = {point(0, 1, 4, 0x100), point(0, 1, 4, 0x200), point(0, 2, 16),
                                                  point(0, 3, 8)};
  const std::vector<GuidedOrderCase> cases = {
      {"the pair's second transfer between the others", {0, 2, 1, 3}, {0, 2, 1, 3}},
      {"the pair's second transfer last", {1, 3, 2, 0}, {1, 3, 2, 0}},
      // Receive work 16 on tile 2, 8 on tiles 1 and 3; then transfer work
      // descending; tile 1's work drops to 4 once one of its transfers is in.
      {"unpositioned: receiver work, then work, then index", {}, {2, 3, 0, 1}},
      {"positioned before unpositioned", {3}, {3, 2, 0, 1}},
  };
  expect_guided_orders(transfers, 4, cases);
}

TEST(MatchingWaveOrder, GatherTakesTheMostUrgentSenderAfterEveryWave) {
  // Tiles 1 and 2 gather into tile 0, one transfer per wave. Tile 1 sends
  // transfers 0..2 of 4 words, tile 2 transfer 3 of 10 words (distinct
  // receive addresses, so no dependencies). The sender's rank must be read
  // afresh after every wave: its most urgent remaining position and its
  // remaining send work change as its transfers are placed.
  const std::vector<PendingTransfer> transfers = {point(1, 0, 4, 0x100), point(1, 0, 4, 0x200), point(1, 0, 4, 0x300),
                                                  point(2, 0, 10, 0x400)};
  const std::vector<GuidedOrderCase> cases = {
      // Send work 12 against 10 puts tile 1 first; with 8 left it falls
      // behind tile 2.
      {"unpositioned: remaining send work", {}, {0, 3, 1, 2}},
      {"positions of the remaining transfers", {0, 3, 2, 1}, {0, 3, 2, 1}},
      {"positions before send work", {3, 1}, {3, 1, 0, 2}},
  };
  expect_guided_orders(transfers, 3, cases);
}

TEST(MatchingWaveOrder, OrdersASingleWaveByPositionThenWorkThenTiles) {
  // 0->1, 1->0, 2->3 and 3->2 share no tile side: one wave holds all four.
  const std::vector<PendingTransfer> transfers = {point(0, 1, 16), point(1, 0, 32), point(2, 3, 32), point(3, 2, 8)};
  const std::vector<GuidedOrderCase> cases = {
      {"positions decide", {2, 0, 3, 1}, {2, 0, 3, 1}},
      {"unpositioned transfers: work descending, then source tile", {}, {1, 2, 0, 3}},
      {"positioned before unpositioned", {3}, {3, 1, 2, 0}},
  };
  expect_guided_orders(transfers, 4, cases);
}

TEST(MatchingWaveOrder, WaveIsAMaximumMatching) {
  // Tile 0 sends to 5 and to 6, tile 1 to 5. Whichever of tile 0's transfers
  // its list puts first, the wave matches 0->6 with 1->5 (an augmenting path
  // re-routes tile 0 when its first choice blocks tile 1), and 0->5 waits.
  const std::vector<PendingTransfer> transfers = {point(0, 5), point(0, 6), point(1, 5)};
  for (const Order& current : {Order{0, 1, 2}, Order{1, 0, 2}, Order{2, 0, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(current));
    const std::optional<Order> order = point_to_point_matching_wave_order(transfers, 8, current);
    ASSERT_TRUE(order.has_value());
    EXPECT_THAT(Order(order->begin(), order->begin() + 2), UnorderedElementsAre(1, 2));
    EXPECT_EQ(order->back(), 0u);
  }
}

TEST(MatchingWaveOrder, DependentTransferWaitsForTheNextWave) {
  // Transfer 0 writes tile 1 at 0x100; transfer 1 sends from tile 1 to tile 2
  // and would share no tile side with it. Its position comes first.
  const Order current = {1, 0};
  struct Case {
    std::string name;
    std::uint32_t read_address;
    Order expected;
  };
  const std::vector<Case> cases = {
      {"reading the written bytes", 0x120, {0, 1}},
      {"reading bytes just past them", 0x140, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PendingTransfer> transfers = {point(0, 1, 16, 0x100), point(1, 2, 16, 0x800, c.read_address)};
    EXPECT_THAT(point_to_point_matching_wave_order(transfers, 3, current), Optional(ElementsAreArray(c.expected)));
  }
}

// Tile 0 has transfers 0 and 1 to tiles 3 and 4, tile 1 transfer 2 to 3. With tile 0 matched by
// 0->3 and its layer 1, tile 1 extends the matching through it.
TEST(AugmentReadyMatching, ReroutesAMatchedSenderOneLayerOut) {
  const std::vector<std::uint16_t> destinations = {3, 4, 3};
  const WaveReadyLists lists{{0, 2, 3, 3, 3, 3}, {0, 1, 2}};
  WaveMatching matching(5);
  matching.sender_transfer[0] = 0;
  matching.receiver_sender[3] = 0;
  matching.layers[1] = 0;
  matching.layers[0] = 1;

  ASSERT_TRUE(augment_ready_matching(1, lists, destinations, matching));
  EXPECT_EQ(matching.sender_transfer[0], 1u);
  EXPECT_EQ(matching.sender_transfer[1], 2u);
  EXPECT_EQ(matching.receiver_sender[3], 1u);
  EXPECT_EQ(matching.receiver_sender[4], 0u);
}

TEST(AugmentReadyMatching, FailsAndRetiresASenderWithoutAPath) {
  const std::vector<std::uint16_t> destinations = {3, 3};
  const WaveReadyLists lists{{0, 1, 2, 2, 2}, {0, 1}};
  struct Case {
    std::string name;
    std::uint32_t owner_layer;
  };
  // Tile 0 owns receiver 3 and has no other transfer; in the second case it
  // is not one layer out, so tile 1 may not go through it at all.
  for (const Case& c : {Case{"owner has no alternative", 1}, Case{"owner on the same layer", 0}}) {
    SCOPED_TRACE(c.name);
    WaveMatching matching(4);
    matching.sender_transfer[0] = 0;
    matching.receiver_sender[3] = 0;
    matching.layers[0] = c.owner_layer;
    matching.layers[1] = 0;
    EXPECT_FALSE(augment_ready_matching(1, lists, destinations, matching));
    EXPECT_EQ(matching.layers[1], unreached_layer);
    EXPECT_EQ(matching.sender_transfer[0], 0u);
    EXPECT_EQ(matching.sender_transfer[1], std::nullopt);
    EXPECT_EQ(matching.receiver_sender[3], 0u);
  }
  WaveMatching empty(4);
  empty.layers[2] = 0;
  EXPECT_FALSE(augment_ready_matching(2, lists, destinations, empty));
  EXPECT_EQ(empty.layers[2], unreached_layer);
}

}  // namespace
}  // namespace ipu_codegen::exchange::order
