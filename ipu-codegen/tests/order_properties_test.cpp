// Both order constructions on generated phases with many data hazards: every
// order they return is a permutation of all transfers that keeps every
// dependency pair, whatever order guides them.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order/critical_neighborhood.hpp"
#include "ipu_codegen/exchange/order/matching_wave.hpp"
#include "order_fixtures.hpp"

namespace ipu_codegen::exchange::order {
namespace {

using order_fixtures::is_topological_permutation;
using Order = std::vector<std::uint32_t>;

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random_);
  }

  // Transfers over a few tiles and a small address range, so that reads and
  // writes of one tile overlap often. Multicast and Paired64 transfers only
  // when allowed.
  std::vector<PendingTransfer> transfers(std::uint16_t tile_count, bool point_to_point) {
    std::vector<PendingTransfer> transfers(uniform(2, 60));
    for (PendingTransfer& pending : transfers) {
      pending.source = tile(tile_count);
      pending.words = 2 * uniform(1, 8);
      pending.source_addresses.push_back(4 * uniform(0, 64));
      const std::uint32_t destinations = point_to_point ? 1 : uniform(1, 3);
      while (pending.destinations.size() < destinations) {
        const std::uint16_t destination = tile(tile_count);
        if (destination != pending.source) {
          pending.destinations.push_back({destination, 4 * uniform(0, 64)});
        }
      }
      if (!point_to_point && uniform(0, 4) == 0) {
        pending.width = ExchangeItemWidth::Paired64;
        pending.paired_source = static_cast<std::uint16_t>(pending.source ^ 1);
      }
      pending.refresh_source_elements();
    }
    return transfers;
  }

  // A topological order of the transfers, picking ready transfers at random.
  Order topological_order(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
    std::vector<std::uint32_t> in_degree(transfers.size(), 0);
    const MemoryDependencies dependencies = memory_dependencies(transfers, tile_count);
    for (const MemoryDependency& dependency : dependencies) {
      ++in_degree[dependency.later];
    }
    Order order;
    std::vector<std::uint32_t> ready;
    for (std::uint32_t transfer = 0; transfer < transfers.size(); ++transfer) {
      if (in_degree[transfer] == 0) {
        ready.push_back(transfer);
      }
    }
    while (!ready.empty()) {
      std::swap(ready[uniform(0, static_cast<std::uint32_t>(ready.size() - 1))], ready.back());
      const std::uint32_t transfer = ready.back();
      ready.pop_back();
      order.push_back(transfer);
      for (const MemoryDependency& dependency : dependencies) {
        if (dependency.earlier == transfer && --in_degree[dependency.later] == 0) {
          ready.push_back(dependency.later);
        }
      }
    }
    return order;
  }

  // The guide order: mostly a valid schedule order, sometimes any
  // permutation, sometimes missing transfers.
  Order guide_order(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
    Order order = topological_order(transfers, tile_count);
    switch (uniform(0, 3)) {
      case 0:
        std::ranges::shuffle(order, random_);
        break;
      case 1:
        order.resize(uniform(0, static_cast<std::uint32_t>(order.size())));
        break;
      default:
        break;
    }
    return order;
  }

  // Placements of the guide order's transfers with made-up completion cycles
  // and critical predecessors among the transfers placed before.
  std::vector<std::optional<TransferPlacement>> placements(std::size_t transfer_count,
                                                           std::span<const std::uint32_t> order) {
    std::vector<std::optional<TransferPlacement>> placements(transfer_count);
    for (std::size_t position = 0; position < order.size(); ++position) {
      TransferPlacement placement;
      placement.completion_cycle = uniform(0, 500);
      if (position > 0 && uniform(0, 5) != 0) {
        placement.critical_predecessor = order[uniform(0, static_cast<std::uint32_t>(position - 1))];
      }
      placements[order[position]] = placement;
    }
    return placements;
  }

 private:
  std::uint16_t tile(std::uint16_t tile_count) { return static_cast<std::uint16_t>(uniform(0, tile_count - 1)); }

  std::mt19937 random_;
};

TEST(OrderProperties, MatchingWaveOrdersAreTopologicalPermutations) {
  std::size_t built = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Generator generator(seed);
    const auto tile_count = static_cast<std::uint16_t>(2 + seed % 12);
    const std::vector<PendingTransfer> transfers = generator.transfers(tile_count, true);
    const Order guide = generator.guide_order(transfers, tile_count);
    const std::optional<Order> order = point_to_point_matching_wave_order(transfers, tile_count, guide);
    if (order) {
      ++built;
      ASSERT_TRUE(is_topological_permutation(transfers, tile_count, *order));
    }
  }
  // The degree rule declines some phases, but most must be built.
  EXPECT_GT(built, 200u);
}

TEST(OrderProperties, RepairedOrdersAreTopologicalPermutations) {
  std::size_t built = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Generator generator(seed);
    const auto tile_count = static_cast<std::uint16_t>(2 * (1 + seed % 8));
    const std::vector<PendingTransfer> transfers = generator.transfers(tile_count, seed % 3 == 0);
    const Order guide = generator.guide_order(transfers, tile_count);
    const auto placements = generator.placements(transfers.size(), guide);
    const std::optional<Order> order = critical_neighborhood_order(transfers, tile_count, guide, placements);
    if (order) {
      ++built;
      ASSERT_TRUE(is_topological_permutation(transfers, tile_count, *order));
    }
  }
  EXPECT_GT(built, 200u);
}

}  // namespace
}  // namespace ipu_codegen::exchange::order
