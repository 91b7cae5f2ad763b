/*
 * Checks transfer_work and endpoint_work_lower_bound with table-driven cases built on the shared
 * transfer fixture. Each case runs under SCOPED_TRACE, so a failure names its row.
 */
#include "ipu_codegen/exchange/endpoint_work.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "order_fixtures.hpp"

namespace ipu_codegen::exchange {
namespace {

using order_fixtures::transfer;

// Builds a Paired64 transfer to one destination at address 0 and sets paired_source to the partner
// tile, so the bound also charges the partner's send side.
PendingTransfer paired(std::uint16_t source, std::uint16_t partner, std::uint16_t destination, std::uint32_t words) {
  PendingTransfer pending = transfer(source, {{destination, 0}}, words, 0, ExchangeItemWidth::Paired64);
  pending.paired_source = partner;
  return pending;
}

TEST(TransferWork, CountsItems) {
  struct Case {
    std::string name;
    PendingTransfer transfer;
    std::uint32_t work;
  };
  // A Paired64 count is halved only when even: 200 words give 100, while 201 stays 201.
  const std::vector<Case> cases = {
      {"Word32 counts words", transfer(0, {{1, 0}}, 37), 37},
      {"Paired64 counts pairs", paired(0, 1, 2, 200), 100},
      {"odd Paired64 count is taken unshifted", paired(0, 1, 2, 201), 201},
      {"zero words", transfer(0, {{1, 0}}, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transfer_work(c.transfer), c.work);
  }
}

TEST(EndpointWorkLowerBound, IsTheBusiestSendOrReceiveTotal) {
  struct Case {
    std::string name;
    std::vector<PendingTransfer> transfers;
    std::uint16_t tile_count;
    std::uint32_t bound;
  };
  // For example, paired(3, 2, 9, 200) charges 100 to tiles 3, 2 and 9, and a further 60 sent from
  // tile 2 makes 160. Two entries on tile 7 of 12 words each give 24. Two 0xFFFFFFFF sends from
  // tile 0 saturate at 0xFFFFFFFF instead of wrapping.
  const std::vector<Case> cases = {
      // The partner's send side is as busy as the source's.
      {"one Paired64 transfer of 200 words", {paired(3, 2, 9, 200)}, 16, 100},
      {"partner side adds up with its own sends", {paired(3, 2, 9, 200), transfer(2, {{10, 0}}, 60)}, 16, 160},
      {"two sends of one tile", {transfer(4, {{5, 0}}, 10), transfer(4, {{6, 0}}, 30)}, 8, 40},
      {"receives of one tile", {transfer(1, {{7, 0}}, 10), transfer(2, {{7, 64}}, 25)}, 8, 35},
      {"every destination entry counts", {transfer(1, {{7, 0}, {7, 0x100}}, 12)}, 8, 24},
      {"no transfers", {}, 1472, 0},
      {"no tiles and no transfers", {}, 0, 0},
      {"clipped to 32 bits", {transfer(0, {{1, 0}}, 0xFFFFFFFF), transfer(0, {{2, 0}}, 0xFFFFFFFF)}, 3, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint_work_lower_bound(c.transfers, c.tile_count), c.bound);
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange
