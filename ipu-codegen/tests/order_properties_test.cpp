// Both order constructions on generated phases with many data hazards: every
// order they return is a permutation of all transfers that keeps every
// dependency pair, whatever order guides them. The repair is also compared
// with a plain list scheduler written from its rules, with ordered sets,
// maps and a heap of stamped entries, so that its flat tables, packed keys
// and queue are held to the same decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ipu_codegen/exchange/endpoint_work.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order/critical_neighborhood.hpp"
#include "ipu_codegen/exchange/order/matching_wave.hpp"
#include "ipu_codegen/exchange/order/transfer_graph.hpp"
#include "order_fixtures.hpp"

namespace ipu_codegen::exchange::order {
namespace {

using order_fixtures::is_topological_permutation;
using Order = std::vector<std::uint32_t>;

// Builds random phases, guide orders and placements from one seeded engine, so each seed
// reproduces the same inputs in every test that uses it.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // Both bounds are inclusive: uniform(2, 60) can return 2 and 60.
  std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random_);
  }

  // Transfers over a few tiles and a small address range, so that reads and
  // writes of one tile overlap often. Multicast and Paired64 transfers only
  // when allowed. Word counts are even and scaled by word_scale.
  std::vector<PendingTransfer> transfers(std::uint16_t tile_count, bool point_to_point, std::uint32_t word_scale = 1) {
    // Between 2 and 60 transfers per phase.
    std::vector<PendingTransfer> transfers(uniform(2, 60));
    for (PendingTransfer& pending : transfers) {
      pending.source = tile(tile_count);
      // Always even: 2 to 16 words, times word_scale.
      pending.words = 2 * uniform(1, 8) * word_scale;
      // Source addresses are multiples of 4 in 0..256 bytes, so transfers on one tile overlap
      // often.
      pending.source_addresses.push_back(4 * uniform(0, 64));
      const std::uint32_t destinations = point_to_point ? 1 : uniform(1, 3);
      // Redraws until a tile other than the source comes up, so tile_count must be at least 2 or
      // this never ends.
      while (pending.destinations.size() < destinations) {
        const std::uint16_t destination = tile(tile_count);
        if (destination != pending.source) {
          pending.destinations.push_back({destination, 4 * uniform(0, 64)});
        }
      }
      // About one transfer in five becomes Paired64, and only when point_to_point is false.
      if (!point_to_point && uniform(0, 4) == 0) {
        pending.width = ExchangeItemWidth::Paired64;
        // The partner differs in the lowest bit (4 and 5, 7 and 6); the callers that allow
        // Paired64 use even tile counts, so the partner stays in range.
        pending.paired_source = static_cast<std::uint16_t>(pending.source ^ 1);
      }
      // Runs after address and width are set, so the source elements reflect both.
      pending.refresh_source_elements();
    }
    return transfers;
  }

  // A topological order of the transfers, picking ready transfers at random.
  Order topological_order(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
    // Kahn's algorithm: a transfer is ready once every dependency pair naming it as later has been
    // released.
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
      // Swapping a random ready entry to the back lets it be popped in constant time while still
      // picking at random.
      std::swap(ready[uniform(0, static_cast<std::uint32_t>(ready.size() - 1))], ready.back());
      const std::uint32_t transfer = ready.back();
      ready.pop_back();
      order.push_back(transfer);
      for (const MemoryDependency& dependency : dependencies) {
        // Releasing the last incoming pair makes the later transfer ready.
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
    // One case in four shuffles (dependencies may break), one truncates, the other two keep the
    // valid order.
    switch (uniform(0, 3)) {
      case 0:
        std::ranges::shuffle(order, random_);
        break;
      case 1:
        // Can cut the order to any length, including empty.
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
    // Transfers missing from the order keep no placement.
    std::vector<std::optional<TransferPlacement>> placements(transfer_count);
    for (std::size_t position = 0; position < order.size(); ++position) {
      TransferPlacement placement;
      placement.completion_cycle = uniform(0, 500);
      // Five times in six the transfer gets a critical predecessor drawn strictly earlier in the
      // order, so predecessor chains always run back towards the order's start.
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

// Floor of the square root by counting up: 10 gives 3, since 4 * 4 = 16 exceeds 10.
std::uint64_t square_root(std::uint64_t value) {
  std::uint64_t root = 0;
  while ((root + 1) * (root + 1) <= value) {
    ++root;
  }
  return root;
}

// The transfers marked around the critical path on every tile's timeline.
std::vector<bool> reference_neighborhood(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                         std::span<const std::uint32_t> guide,
                                         std::span<const std::optional<TransferPlacement>> placements) {
  std::vector<bool> critical(transfers.size(), false);
  // With >=, a tie in completion cycle goes to the higher index.
  std::optional<std::uint32_t> latest;
  for (std::uint32_t transfer = 0; transfer < transfers.size(); ++transfer) {
    if (placements[transfer] &&
        (!latest || placements[transfer]->completion_cycle >= placements[*latest]->completion_cycle)) {
      latest = transfer;
    }
  }
  // The walk stops at a transfer without placement or predecessor, or at one already marked, so a
  // repeated predecessor cannot loop.
  for (std::optional<std::uint32_t> transfer = latest; transfer && placements[*transfer] && !critical[*transfer];
       transfer = placements[*transfer]->critical_predecessor) {
    critical[*transfer] = true;
  }
  // Each tile lists, in guide order, every transfer that has it as an endpoint; a transfer appears
  // on each of its tiles.
  std::vector<std::vector<std::uint32_t>> timelines(tile_count);
  for (const std::uint32_t transfer : guide) {
    for_each_endpoint_tile(transfers[transfer], [&](std::uint16_t tile) { timelines[tile].push_back(transfer); });
  }
  std::vector<bool> marks = critical;
  for (const std::vector<std::uint32_t>& timeline : timelines) {
    // Window is the floor square root of the timeline length: 10 entries give 3, so a critical
    // transfer at place 1 marks places 0 to 4.
    const std::size_t window = square_root(timeline.size());
    for (std::size_t place = 0; place < timeline.size(); ++place) {
      // Tests critical rather than marks, so newly marked neighbours do not spread the marking
      // further.
      if (critical[timeline[place]]) {
        // place - min(place, window) clamps the start at 0 without unsigned underflow.
        for (std::size_t near = place - std::min(place, window); near <= place + window && near < timeline.size();
             ++near) {
          marks[timeline[near]] = true;
        }
      }
    }
  }
  return marks;
}

// The repair as a plain list scheduler: per group an ordered set of static
// keys and a map from destination to transfers, and a heap of entries whose
// stamps tell the live ones.
std::optional<Order> reference_repair(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                      std::span<const std::uint32_t> guide,
                                      std::span<const std::optional<TransferPlacement>> placements) {
  const std::vector<bool> marks = reference_neighborhood(transfers, tile_count, guide, placements);
  // With at most one marked transfer there is nothing to repair and no order is returned.
  if (std::ranges::count(marks, true) <= 1) {
    return std::nullopt;
  }
  const std::size_t count = transfers.size();
  // Transfers not in the guide keep absent_position.
  std::vector<std::uint64_t> positions(count, absent_position);
  for (std::size_t position = 0; position < guide.size(); ++position) {
    positions[guide[position]] = position;
  }
  // Buckets are floor(sqrt(count)) positions wide, at least 1: 60 transfers give width 7,
  // positions 0..6 forming bucket 0.
  const std::uint64_t width = std::max<std::uint64_t>(1, square_root(count));
  RepairTiles tiles(tile_count);
  const RepairContext context{transfers, tiles, positions, width, marks};
  // Only the fields that never change are set, so the key still finds a transfer in its ready set
  // after clocks and loads move; the zero fields are filled by repair_ready.
  const auto static_key = [&](std::uint32_t transfer) {
    return RepairReady{positions[transfer] / width, 0, 0, marks[transfer], 0, positions[transfer], transfer};
  };
  // Transfers with identical source, partner and destination tiles share a group; stamp counts
  // changes to the group so older heap entries can be told apart.
  struct Group {
    std::set<RepairReady> ready;
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint32_t>> by_destination;
    std::uint64_t stamp = 0;
  };
  std::map<std::vector<std::uint16_t>, std::size_t> numbers;
  std::vector<Group> groups;
  std::vector<std::size_t> group_of(count);
  std::vector<std::uint32_t> in_degree(count, 0);
  const MemoryDependencies dependencies = memory_dependencies(transfers, tile_count);
  for (const MemoryDependency& dependency : dependencies) {
    ++in_degree[dependency.later];
  }
  for (std::uint32_t transfer = 0; transfer < count; ++transfer) {
    const PendingTransfer& pending = transfers[transfer];
    std::vector<std::uint16_t> signature;
    for (const ExchangeScheduleDestination& destination : pending.destinations) {
      signature.push_back(destination.tile);
    }
    std::ranges::sort(signature);
    // The flag separates having no partner from having partner tile 0.
    signature.insert(signature.begin(),
                     {pending.source, pending.paired_source.has_value(), pending.paired_source.value_or(0)});
    // Groups are numbered in the order their signature is first seen.
    const auto [found, created] = numbers.try_emplace(signature, groups.size());
    if (created) {
      groups.emplace_back();
    }
    group_of[transfer] = found->second;
    for (const ExchangeScheduleDestination& destination : pending.destinations) {
      // Lists every transfer of the group by each (tile, address) it writes, whether ready or not.
      groups[found->second].by_destination[{destination.tile, destination.address}].push_back(transfer);
    }
    if (in_degree[transfer] == 0) {
      groups[found->second].ready.insert(static_key(transfer));
    }
    // Each endpoint tile's remaining load starts as the total work of all transfers touching it.
    for_each_endpoint_tile(pending, [&](std::uint16_t tile) { tiles.remaining_loads[tile] += transfer_work(pending); });
  }
  const auto best = [&](const Group& group) -> std::optional<RepairReady> {
    if (group.ready.empty()) {
      return std::nullopt;
    }
    // Starts from the ready transfer with the largest static key.
    const std::uint32_t first = group.ready.rbegin()->transfer;
    RepairReady current = repair_ready(first, context);
    for (const ExchangeScheduleDestination& destination : transfers[first].destinations) {
      // The next address on a destination tile is where its last receive ended; a transfer writing
      // exactly there may replace the first pick if its full key is larger.
      const std::uint64_t next = tiles.next_addresses[destination.tile];
      const auto listed = next != no_next_address
                              ? group.by_destination.find({destination.tile, static_cast<std::uint32_t>(next)})
                              : group.by_destination.end();
      if (listed == group.by_destination.end()) {
        continue;
      }
      for (const std::uint32_t candidate : listed->second) {
        // Candidates must be in the same bucket and still ready, because the destination lists
        // also hold placed and blocked transfers.
        if (static_key(candidate).bucket == current.bucket && group.ready.contains(static_key(candidate))) {
          current = std::max(current, repair_ready(candidate, context));
        }
      }
    }
    return current;
  };
  using Entry = std::tuple<RepairReady, std::size_t, std::uint64_t>;
  // Max-heap of (key, group, stamp): the largest key comes first, ties going to the higher group
  // number.
  std::priority_queue<Entry> heap;
  for (std::size_t number = 0; number < groups.size(); ++number) {
    if (const auto key = best(groups[number])) {
      // Stamp 0 matches every group's initial stamp.
      heap.emplace(*key, number, 0);
    }
  }
  Order order;
  while (!heap.empty()) {
    const auto [key, number, stamp] = heap.top();
    heap.pop();
    Group& group = groups[number];
    // An entry with an old stamp is stale; the group has a newer entry already queued.
    const std::optional<RepairReady> current = stamp == group.stamp ? best(group) : std::nullopt;
    if (!current) {
      continue;
    }
    // A live entry whose group best has changed since it was pushed, through clocks moved by other
    // placements, is pushed again with the current key rather than taken.
    if (*current != key) {
      heap.emplace(*current, number, group.stamp);
      continue;
    }
    const std::uint32_t transfer = key.transfer;
    const PendingTransfer& pending = transfers[transfer];
    group.ready.erase(static_key(transfer));
    // Computed in 64 bits so the 32-bit limit can be tested.
    const std::uint64_t finish = std::uint64_t{key.ready_cycle} + transfer_work(pending);
    // A finish past 32 bits, or words of 2^30 or more (whose byte length, 4 * words, needs more
    // than 32 bits), makes the repair give back the guide unchanged.
    if (finish > 0xFFFFFFFF || pending.words >= 0x40000000) {
      return Order(guide.begin(), guide.end());
    }
    // The source, its partner and every destination are busy until finish.
    tiles.send_clocks[pending.source] = static_cast<std::uint32_t>(finish);
    if (pending.paired_source) {
      tiles.send_clocks[*pending.paired_source] = static_cast<std::uint32_t>(finish);
    }
    for (const ExchangeScheduleDestination& destination : pending.destinations) {
      tiles.receive_clocks[destination.tile] = static_cast<std::uint32_t>(finish);
      // The byte after the payload: address 0x100 with 8 words gives 0x120.
      const std::uint64_t end = destination.address + 4 * std::uint64_t{pending.words};
      tiles.next_addresses[destination.tile] = end <= 0xFFFFFFFF ? end : no_next_address;
    }
    for_each_endpoint_tile(pending, [&](std::uint16_t tile) {
      // Clamped so the load cannot wrap below zero.
      tiles.remaining_loads[tile] -= std::min<std::uint64_t>(tiles.remaining_loads[tile], transfer_work(pending));
    });
    order.push_back(transfer);
    // The placed transfer's own group always changes, since its ready set lost an entry.
    std::set<std::size_t> touched{number};
    for (const MemoryDependency& dependency : dependencies) {
      if (dependency.earlier == transfer && --in_degree[dependency.later] == 0) {
        groups[group_of[dependency.later]].ready.insert(static_key(dependency.later));
        touched.insert(group_of[dependency.later]);
      }
    }
    for (const std::size_t changed : touched) {
      // Bumping the stamp invalidates every earlier entry of the group before its fresh best is
      // pushed.
      ++groups[changed].stamp;
      if (const auto changed_best = best(groups[changed])) {
        heap.emplace(*changed_best, changed, groups[changed].stamp);
      }
    }
  }
  // If some transfer was never released, the guide is returned as it stands.
  return order.size() == count ? order : Order(guide.begin(), guide.end());
}

TEST(OrderProperties, MatchingWaveOrdersAreTopologicalPermutations) {
  std::size_t built = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Generator generator(seed);
    const auto tile_count = static_cast<std::uint16_t>(2 + seed % 12);
    // Point-to-point transfers only, on 2 to 13 tiles.
    const std::vector<PendingTransfer> transfers = generator.transfers(tile_count, true);
    const Order guide = generator.guide_order(transfers, tile_count);
    // May decline a phase and return no order; only built orders are checked.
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
    // Even tile counts from 2 to 16 keep Paired64 partners in range.
    const auto tile_count = static_cast<std::uint16_t>(2 * (1 + seed % 8));
    // Every third seed is point-to-point only.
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

// Whether some transfer's endpoint load could exceed 32 bits: the busiest
// tile's load times the most endpoints of a transfer (paired tile counted).
bool loads_may_pass_32_bits(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  // Per-tile work summed over every transfer touching the tile, as the repair's remaining loads
  // start.
  std::vector<std::uint64_t> loads(tile_count, 0);
  std::uint64_t endpoints = 0;
  for (const PendingTransfer& pending : transfers) {
    for_each_endpoint_tile(pending, [&](std::uint16_t tile) { loads[tile] += transfer_work(pending); });
    // Destinations plus two, for the source and a possible partner.
    endpoints = std::max<std::uint64_t>(endpoints, pending.destinations.size() + 2);
  }
  // A load of 2^31 with 3 endpoints gives 3 * 2^31, past 0xFFFFFFFF, so the phase counts as wide.
  return std::ranges::max(loads) * endpoints > 0xFFFFFFFF;
}

TEST(OrderProperties, RepairedOrdersMatchAPlainListScheduler) {
  // Small word counts keep every key within the repair's compact packing;
  // large ones push endpoint loads past 32 bits on some phases, where the
  // repair falls back to full-width keys.
  struct Case {
    std::string name;
    std::uint32_t word_scale;
    std::uint32_t seeds;
    std::size_t min_repaired;
    std::size_t min_wide;
  };
  // With scale 2^23 the largest word count is 16 * 2^23 = 2^27, still below the 2^30 words at
  // which the repair returns the guide.
  const std::vector<Case> cases = {{"small words", 1, 1000, 500, 0}, {"large words", 1u << 23, 150, 80, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t repaired = 0;
    std::size_t wide = 0;
    for (std::uint32_t seed = 1; seed <= c.seeds; ++seed) {
      SCOPED_TRACE(seed);
      Generator generator(seed);
      const auto tile_count = static_cast<std::uint16_t>(2 * (1 + seed % 8));
      const std::vector<PendingTransfer> transfers = generator.transfers(tile_count, seed % 3 == 0, c.word_scale);
      // The guide here is always a complete topological order, unlike guide_order's.
      const Order guide = generator.topological_order(transfers, tile_count);
      const auto placements = generator.placements(transfers.size(), guide);
      const std::optional<Order> order = critical_neighborhood_order(transfers, tile_count, guide, placements);
      // Exact equality, including the cases where both return no order or the unchanged guide.
      ASSERT_EQ(order, reference_repair(transfers, tile_count, guide, placements));
      // A phase counts as repaired only when an order exists and differs from the guide.
      const bool reordered = order && *order != guide;
      repaired += reordered ? 1 : 0;
      wide += reordered && loads_may_pass_32_bits(transfers, tile_count) ? 1 : 0;
    }
    // Most phases are reordered, so the queue and the groups are exercised,
    // and with large words many of them with full-width keys.
    EXPECT_GT(repaired, c.min_repaired);
    EXPECT_GE(wide, c.min_wide);
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange::order
