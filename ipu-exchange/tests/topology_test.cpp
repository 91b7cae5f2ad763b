/*
 * Checks the tile topology tables against fixed expectations: the built-in c600 table, which maps
 * each of 1472 logical tiles to a physical tile, and small tables built through Topology::create,
 * which either accepts a table or fails with ExchangeError::receiver_set(). Pair lookup is tested
 * on both kinds of table, and its result must agree with the physical ids, where partners differ
 * only in bit 1. The free functions time_to_mux and direction are checked on examples, at compile
 * time through static_assert, and over every ordered c600 pair.
 */
#include "ipu_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace ipu_exchange {
namespace {

TEST(C600Topology, MapsExampleLogicalTiles) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  // Includes the turns of the column walk: logical 45/46 end the first column
  // pair at the top row and start the next column going down.
  const Case cases[] = {{0, 0}, {1, 2}, {2, 64}, {45, 1410}, {46, 1409}, {90, 1}, {92, 4}, {1471, 63}};
  const Topology& topology = Topology::c600();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    // Both the single-tile lookup and the whole table returned by physical() are checked, so the
    // two views cannot drift apart.
    EXPECT_EQ(topology.physical(c.logical), c.physical);
    EXPECT_EQ(topology.physical()[c.logical], c.physical);
  }
}

TEST(C600Topology, IsAPermutationOfAllPhysicalTiles) {
  const Topology& topology = Topology::c600();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<std::uint16_t> sorted(topology.physical().begin(), topology.physical().end());
  // Sorting the table and comparing it with 0..1471 proves each physical id appears exactly once,
  // with none missing.
  std::ranges::sort(sorted);
  std::vector<std::uint16_t> expected(1472);
  std::iota(expected.begin(), expected.end(), std::uint16_t{0});
  EXPECT_EQ(sorted, expected);
}

// Two calls must return the same object, so the table is built on first use and shared afterwards.
TEST(C600Topology, IsBuiltOnce) { EXPECT_EQ(&Topology::c600(), &Topology::c600()); }

TEST(C600Topology, PairPartnerIsTheNeighbouringLogicalTile) {
  const Topology& topology = Topology::c600();
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    const auto partner = topology.paired_logical(logical);
    ASSERT_TRUE(partner.has_value()) << logical;
    // Partners are adjacent logical ids such as 0 and 1, whose physical tiles 0 and 2 differ only
    // in bit 1, as the next check requires.
    ASSERT_EQ(*partner, logical ^ 1) << logical;
    ASSERT_EQ(topology.physical(*partner), topology.physical(logical) ^ 2) << logical;
  }
}

TEST(C600Topology, PairLookupOutsideTheTableFails) {
  const Topology& topology = Topology::c600();
  for (const std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{1473}, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(logical);
    // Out-of-range lookups, up to 0xFFFF, fail with the tile error carrying the logical id that
    // was asked for.
    EXPECT_EQ(topology.paired_logical(logical), std::unexpected(ExchangeError::tile(logical)));
  }
}

TEST(Geometry, ExampleDelaysAndDirections) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::int32_t time_to_mux;
    std::uint8_t direction;
  };
  const Case cases[] = {
      {0, 2, -28, 1}, {2, 0, -29, 1}, {0, 64, -31, 1}, {0, 1409, -69, 1}, {32, 31, -12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.receiver);
    EXPECT_EQ(time_to_mux(c.sender, c.receiver), c.time_to_mux);
    EXPECT_EQ(direction(c.sender, c.receiver), c.direction);
  }
  static_assert(time_to_mux(0, 2) == -28);
  // These run at compile time, so both functions must stay constexpr.
  static_assert(direction(32, 31) == 2);
}

TEST(Geometry, DelayOverAllC600PairsSpansMinus78To112) {
  std::int32_t lowest = time_to_mux(0, 0);
  std::int32_t highest = lowest;
  // Every ordered pair, self pairs included, is visited, about 2.2 million calls; ASSERT stops at
  // the first pair whose direction code is neither 1 nor 2.
  for (std::uint16_t sender = 0; sender < 1472; ++sender) {
    for (std::uint16_t receiver = 0; receiver < 1472; ++receiver) {
      const std::int32_t delay = time_to_mux(sender, receiver);
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
      const std::uint8_t code = direction(sender, receiver);
      ASSERT_TRUE(code == 1 || code == 2) << sender << " -> " << receiver;
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

TEST(Topology, KeepsAValidTableAndResolvesPartners) {
  // Physical 5 has no partner (7 is missing); 0 and 2 form a pair listed in
  // reverse logical order.
  const auto topology = Topology::create({2, 5, 0});
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(topology->tile_count(), 3u);
  EXPECT_EQ(topology->physical(1), 5);
  // Logical 0 maps to physical 2 and logical 2 to physical 0; since 2 XOR 2 is 0 they partner each
  // other, whichever side is asked.
  EXPECT_EQ(topology->paired_logical(0), 2);
  EXPECT_EQ(topology->paired_logical(2), 0);
  EXPECT_EQ(topology->paired_logical(1), std::unexpected(ExchangeError::tile(1)));
  EXPECT_EQ(topology->paired_logical(3), std::unexpected(ExchangeError::tile(3)));
}

TEST(Topology, RejectsUnusableTables) {
  struct Case {
    std::string name;
    std::vector<std::uint16_t> physical;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"repeated id", {4, 9, 4}},
      {"repeated neighbours", {0, 0}},
      // Ids a receive control cannot name as a source.
      {"teardown value", {0, 0x640}},
      {"beyond 13 bits", {0x2000}},
      {"largest id", {1, 0xFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every kind of defect yields the same receiver_set error, so the cases differ only in their
    // trace name.
    EXPECT_EQ(Topology::create(c.physical), std::unexpected(ExchangeError::receiver_set()));
  }
}

TEST(Topology, AcceptsTheLargestNameableIds) {
  const auto topology = Topology::create({0x1FFF, 0x1FFD, 0x641, 0x63F});
  ASSERT_TRUE(topology.has_value());
  // 0x1FFF and 0x1FFD differ only in bit 1 and pair; 0x641 would need 0x643, which is absent, so
  // logical 2 has no partner.
  EXPECT_EQ(topology->paired_logical(0), 1);
  EXPECT_EQ(topology->paired_logical(2), std::unexpected(ExchangeError::tile(2)));
}

}  // namespace
}  // namespace ipu_exchange
