#include "ipu_codegen/exchange/phase_lower_bound.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "ipu_codegen/exchange/endpoint_work.hpp"
#include "ipu_codegen/exchange/materialized_schedule.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

// Cycle sums run in 64 bits (signed where a difference of two row timings
// enters) and are clipped to 32 bits once, at the end of each term.
using Cycles = std::int64_t;

std::uint32_t clip(Cycles cycles) {
  return static_cast<std::uint32_t>(std::clamp<Cycles>(cycles, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The transfer's own tiles, renumbered from 0 in first-seen order, so that a
// placement touches a handful of tile schedules instead of the whole phase.
class LocalTiles {
 public:
  std::uint16_t local(std::uint16_t tile) {
    const auto found = std::find(global_.begin(), global_.end(), tile);
    if (found != global_.end()) {
      return static_cast<std::uint16_t>(found - global_.begin());
    }
    global_.push_back(tile);
    return static_cast<std::uint16_t>(global_.size() - 1);
  }
  [[nodiscard]] std::uint16_t global(std::uint16_t local) const { return global_[local]; }
  [[nodiscard]] std::span<const std::uint16_t> tiles() const { return global_; }

 private:
  std::vector<std::uint16_t> global_;
};

// The transfer renumbered onto local tiles, and the slice of the topology and
// of the receive configuration that its placement reads. The paired partner
// comes from the topology as the scheduler takes it; a source without one
// keeps it missing, so that the placement fails as it would in the phase.
struct LocalPhase {
  LocalTiles tiles;
  PendingTransfer transfer;
  ReceiveConfiguration receive;
  std::vector<std::uint16_t> physical;
};

LocalPhase local_phase(const ipu_exchange::Topology& topology, const PendingTransfer& global,
                       const ReceiveConfiguration& receive) {
  LocalPhase phase;
  phase.transfer = global;
  phase.transfer.source = phase.tiles.local(global.source);
  if (global.width == ExchangeItemWidth::Paired64) {
    if (const auto partner = topology.paired_logical(global.source)) {
      phase.tiles.local(*partner);
    }
  }
  phase.transfer.paired_source.reset();
  if (global.paired_source) {
    phase.transfer.paired_source = phase.tiles.local(*global.paired_source);
  }
  for (ExchangeScheduleDestination& destination : phase.transfer.destinations) {
    destination.tile = phase.tiles.local(destination.tile);
  }
  for (const std::uint16_t tile : phase.tiles.tiles()) {
    phase.physical.push_back(topology.physical()[tile]);
    phase.receive.receive_counts.push_back(receive.receive_counts[tile]);
    phase.receive.incoming_bases.push_back(receive.incoming_bases[tile]);
  }
  return phase;
}

// The activity of `kind` for transfer 0 on a tile of the single-transfer
// schedule; the placement records exactly one per role and tile.
const ExchangeActivity* find_activity(const MaterializedSchedule& schedule, std::uint16_t tile,
                                      ExchangeActivityKind kind) {
  for (const ExchangeActivity& activity : schedule.activities[tile]) {
    if (activity.kind == kind) {
      return &activity;
    }
  }
  return nullptr;
}

IsolatedTransferTiming read_isolated_timing(const LocalPhase& phase, const MaterializedSchedule& schedule,
                                            std::uint32_t completion) {
  IsolatedTransferTiming timing;
  timing.completion = completion;
  timing.end = schedule.builder.event_cycles();
  const ExchangeActivity* send = find_activity(schedule, phase.transfer.source, ExchangeActivityKind::Send);
  timing.send_payload_start = send->start_cycle;
  timing.send_payload_end = send->end_cycle;
  for (std::uint16_t tile = 0; tile < phase.tiles.tiles().size(); ++tile) {
    if (find_activity(schedule, tile, ExchangeActivityKind::PartnerBusy) != nullptr) {
      timing.partner = phase.tiles.global(tile);
    }
  }
  for (const ExchangeScheduleDestination& destination : phase.transfer.destinations) {
    const ExchangeActivity* receive = find_activity(schedule, destination.tile, ExchangeActivityKind::Receive);
    const std::uint32_t items = receive->end_cycle - receive->start_cycle;
    // The tile's receive state holds the stream of its only receive.
    const std::uint32_t stream_end = schedule.builder.schedule(destination.tile).receive_state()->stream_end;
    timing.receives.push_back({phase.tiles.global(destination.tile), stream_end - items, stream_end,
                               receive->start_cycle, receive->end_cycle});
  }
  return timing;
}

// What the terms need of one transfer: its isolated timing, and the least
// cycles from the phase start to its offset (head) and from its offset to the
// end of the phase (tail) that the data dependencies force.
struct TransferBounds {
  IsolatedTransferTiming timing;
  Cycles items = 0;
  Cycles head = 0;
  Cycles tail = 0;
};

// Heads forward and tails backward along the dependency pairs, which always
// run from a smaller to a larger index.
void propagate_dependencies(std::vector<TransferBounds>& bounds, const MemoryDependencies& dependencies) {
  for (const MemoryDependency& pair : dependencies) {
    const TransferBounds& earlier = bounds[pair.earlier];
    bounds[pair.later].head = std::max(bounds[pair.later].head, earlier.head + earlier.timing.completion);
  }
  for (auto pair = dependencies.rbegin(); pair != dependencies.rend(); ++pair) {
    TransferBounds& earlier = bounds[pair->earlier];
    earlier.tail = std::max(earlier.tail, Cycles{earlier.timing.completion} + bounds[pair->later].tail);
  }
}

// One use of a tile's bus: the payload cycles it holds the bus alone, the
// least cycle it can begin, and the least cycles the phase runs after it.
struct BusUse {
  Cycles start = 0;
  Cycles length = 0;
  Cycles after = 0;
};

// Uses that never overlap on one bus run one after another: for any subset
// the phase lasts at least the least start, plus every length, plus the least
// after. This is the best such figure over the prefixes of `uses`.
Cycles best_prefix_bound(std::span<const BusUse> uses) {
  Cycles best = 0;
  Cycles total = 0;
  Cycles least_start = std::numeric_limits<Cycles>::max();
  Cycles least_after = std::numeric_limits<Cycles>::max();
  for (const BusUse& use : uses) {
    total += use.length;
    least_start = std::min(least_start, use.start);
    least_after = std::min(least_after, use.after);
    best = std::max(best, least_start + total + least_after);
  }
  return best;
}

// The subsets tried are the uses starting latest and the uses with the
// longest afters, each for every threshold.
Cycles sequential_bus_bound(std::vector<BusUse> uses) {
  std::sort(uses.begin(), uses.end(), [](const BusUse& a, const BusUse& b) { return a.start > b.start; });
  const Cycles latest_starts = best_prefix_bound(uses);
  std::sort(uses.begin(), uses.end(), [](const BusUse& a, const BusUse& b) { return a.after > b.after; });
  return std::max(latest_starts, best_prefix_bound(uses));
}

Cycles send_bus_bound(std::span<const TransferBounds> bounds, std::span<const PendingTransfer> transfers,
                      std::uint16_t tile_count) {
  std::vector<std::vector<BusUse>> per_tile(tile_count);
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const TransferBounds& b = bounds[index];
    const BusUse use{b.head + b.timing.send_payload_start,
                     Cycles{b.timing.send_payload_end} - b.timing.send_payload_start,
                     b.tail - b.timing.send_payload_end};
    per_tile[transfers[index].source].push_back(use);
    if (b.timing.partner) {
      per_tile[*b.timing.partner].push_back(use);
    }
  }
  Cycles best = 0;
  for (std::vector<BusUse>& uses : per_tile) {
    best = std::max(best, sequential_bus_bound(std::move(uses)));
  }
  return best;
}

Cycles receive_bus_bound(std::span<const TransferBounds> bounds, std::uint16_t tile_count) {
  std::vector<std::vector<BusUse>> streams(tile_count);
  std::vector<std::vector<BusUse>> payloads(tile_count);
  for (const TransferBounds& b : bounds) {
    for (const IsolatedReceiveTiming& receive : b.timing.receives) {
      streams[receive.tile].push_back({b.head + receive.stream_start, b.items, b.tail - receive.stream_end});
      payloads[receive.tile].push_back({b.head + receive.payload_start, b.items, b.tail - receive.payload_end});
    }
  }
  Cycles best = 0;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    best = std::max(
        {best, sequential_bus_bound(std::move(streams[tile])), sequential_bus_bound(std::move(payloads[tile]))});
  }
  return best;
}

// One tile memory element used by a send or a receive of one transfer.
struct ElementUse {
  std::uint16_t tile = 0;
  ExchangeMemoryElement element;
  std::uint32_t transfer = 0;
  bool receive = false;
  BusUse use;

  [[nodiscard]] auto key() const { return std::tie(tile, element, transfer, receive); }
};

// A send reading an element and a receive writing it on the same tile never
// overlap in time (the placement shifts whichever comes later), sends of a
// tile never overlap their payloads, and receives of a tile neither: so the
// payloads of all the transfers that touch one element of one tile run one
// after another. A transfer's own loopback receive never shares an element
// with its sources, but it is counted once per element all the same.
Cycles memory_element_bound(std::span<const TransferBounds> bounds, std::span<const PendingTransfer> transfers) {
  std::vector<ElementUse> uses;
  for (std::uint32_t index = 0; index < transfers.size(); ++index) {
    const TransferBounds& b = bounds[index];
    const PendingTransfer& t = transfers[index];
    for (const ExchangeMemoryElement& element : t.source_elements) {
      uses.push_back({t.source,
                      element,
                      index,
                      false,
                      {b.head + b.timing.send_payload_start, b.items, b.tail - b.timing.send_payload_end}});
    }
    for (std::size_t i = 0; i < t.destinations.size(); ++i) {
      const IsolatedReceiveTiming& receive = b.timing.receives[i];
      for (const ExchangeMemoryElement& element : span_memory_elements(t.destinations[i].address, t.words)) {
        uses.push_back({t.destinations[i].tile,
                        element,
                        index,
                        true,
                        {b.head + receive.payload_start, b.items, b.tail - receive.payload_end}});
      }
    }
  }
  std::sort(uses.begin(), uses.end(), [](const ElementUse& a, const ElementUse& b) { return a.key() < b.key(); });
  Cycles best = 0;
  std::vector<BusUse> group;
  for (std::size_t first = 0; first < uses.size();) {
    std::size_t last = first;
    group.clear();
    while (last < uses.size() && uses[last].tile == uses[first].tile && uses[last].element == uses[first].element) {
      const bool same_transfer = last > first && uses[last].transfer == uses[last - 1].transfer;
      if (!same_transfer) {
        group.push_back(uses[last].use);
      }
      ++last;
    }
    best = std::max(best, sequential_bus_bound(std::move(group)));
    group = {};
    first = last;
  }
  return best;
}

// The least cycles from transfer a's offset to transfer b's offset when both
// receive on a common tile and a was placed first: on that tile b's stream and
// payload begin no earlier than a's end. Absent when they share no receiving
// tile.
std::optional<Cycles> receive_gap(const IsolatedTransferTiming& a, const IsolatedTransferTiming& b) {
  std::optional<Cycles> gap;
  for (const IsolatedReceiveTiming& first : a.receives) {
    for (const IsolatedReceiveTiming& second : b.receives) {
      if (first.tile == second.tile) {
        const Cycles here =
            std::max(Cycles{first.stream_end} - second.stream_start, Cycles{first.payload_end} - second.payload_start);
        gap = std::max(gap.value_or(here), here);
      }
    }
  }
  return gap;
}

// Candidates examined per seed: the term is a lower bound for any group, so
// a small greedy search is enough and keeps large phases cheap.
constexpr std::size_t shared_receiver_candidates = 16;

// A group grown greedily from a multicast seed: each candidate (a transfer
// receiving on one of the seed's tiles) joins when it shares a receiving tile
// with every member so far.
std::vector<std::uint32_t> shared_receiver_group(std::span<const TransferBounds> bounds,
                                                 std::span<const std::vector<std::uint32_t>> receivers_of,
                                                 std::uint32_t seed) {
  std::vector<std::uint32_t> candidates;
  for (const IsolatedReceiveTiming& receive : bounds[seed].timing.receives) {
    for (const std::uint32_t other : receivers_of[receive.tile]) {
      if (other != seed && candidates.size() < shared_receiver_candidates &&
          std::find(candidates.begin(), candidates.end(), other) == candidates.end()) {
        candidates.push_back(other);
      }
    }
  }
  std::vector<std::uint32_t> group{seed};
  for (const std::uint32_t candidate : candidates) {
    const bool shares_with_all = std::all_of(group.begin(), group.end(), [&](std::uint32_t member) {
      return receive_gap(bounds[member].timing, bounds[candidate].timing).has_value();
    });
    if (shares_with_all) {
      group.push_back(candidate);
    }
  }
  return group;
}

// Members of a group are received one after another in placement order, and
// each step from i to the next j is at least gap(i, j) = items(i) + slack(i,
// j); the least slack of any ordered pair bounds every step, whatever the
// order.
Cycles shared_receiver_chain(std::span<const TransferBounds> bounds, std::span<const std::uint32_t> group) {
  Cycles least_slack = std::numeric_limits<Cycles>::max();
  Cycles least_head = std::numeric_limits<Cycles>::max();
  Cycles least_tail_after_items = std::numeric_limits<Cycles>::max();
  Cycles total_items = 0;
  for (const std::uint32_t a : group) {
    least_head = std::min(least_head, bounds[a].head);
    least_tail_after_items = std::min(least_tail_after_items, bounds[a].tail - bounds[a].items);
    total_items += bounds[a].items;
    for (const std::uint32_t b : group) {
      if (a != b) {
        least_slack = std::min(least_slack, *receive_gap(bounds[a].timing, bounds[b].timing) - bounds[a].items);
      }
    }
  }
  const auto steps = static_cast<Cycles>(group.size() - 1);
  return least_head + total_items + steps * least_slack + least_tail_after_items;
}

// Transfers that pairwise share a receiving tile are received in the order
// they were placed on every tile they share, so their offsets form a chain in
// placement order. Groups are grown from every multicast transfer.
Cycles shared_receiver_bound(std::span<const TransferBounds> bounds, std::uint16_t tile_count) {
  std::vector<std::vector<std::uint32_t>> receivers_of(tile_count);
  for (std::uint32_t index = 0; index < bounds.size(); ++index) {
    for (const IsolatedReceiveTiming& receive : bounds[index].timing.receives) {
      receivers_of[receive.tile].push_back(index);
    }
  }
  Cycles best = 0;
  for (std::uint32_t seed = 0; seed < bounds.size(); ++seed) {
    if (bounds[seed].timing.receives.size() < 2) {
      continue;
    }
    const std::vector<std::uint32_t> group = shared_receiver_group(bounds, receivers_of, seed);
    // Two transfers share one tile, where the receive bus term counts them.
    if (group.size() >= 3) {
      best = std::max(best, shared_receiver_chain(bounds, group));
    }
  }
  return best;
}

// One interval of a transfer (relative to its offset) that must not overlap
// the interval of another transfer on the same resource: a tile's send bus,
// its receive stream or receive payload, or, between a send that reads it
// and a receive that writes it, a tile memory element.
struct Occupancy {
  enum class Kind : std::uint8_t { Send, Stream, Payload, ElementRead, ElementWrite };
  Kind kind;
  std::uint16_t tile;
  ExchangeMemoryElement element;
  Cycles start;
  Cycles end;
};

bool contend(const Occupancy& a, const Occupancy& b) {
  using Kind = Occupancy::Kind;
  if (a.tile != b.tile) {
    return false;
  }
  const bool element_pair = (a.kind == Kind::ElementRead && b.kind == Kind::ElementWrite) ||
                            (a.kind == Kind::ElementWrite && b.kind == Kind::ElementRead);
  if (element_pair) {
    return a.element == b.element;
  }
  return a.kind == b.kind && a.kind != Kind::ElementRead && a.kind != Kind::ElementWrite;
}

std::vector<Occupancy> occupancies(const TransferBounds& b, const PendingTransfer& t) {
  using Kind = Occupancy::Kind;
  const IsolatedTransferTiming& timing = b.timing;
  std::vector<Occupancy> result;
  result.push_back({Kind::Send, t.source, {}, timing.send_payload_start, timing.send_payload_end});
  if (timing.partner) {
    result.push_back({Kind::Send, *timing.partner, {}, timing.send_payload_start, timing.send_payload_end});
  }
  for (const ExchangeMemoryElement& element : t.source_elements) {
    result.push_back({Kind::ElementRead, t.source, element, timing.send_payload_start, timing.send_payload_end});
  }
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    const IsolatedReceiveTiming& receive = timing.receives[i];
    result.push_back({Kind::Stream, receive.tile, {}, receive.stream_start, receive.stream_end});
    result.push_back({Kind::Payload, receive.tile, {}, receive.payload_start, receive.payload_end});
    for (const ExchangeMemoryElement& element : span_memory_elements(t.destinations[i].address, t.words)) {
      result.push_back({Kind::ElementWrite, receive.tile, element, receive.payload_start, receive.payload_end});
    }
  }
  return result;
}

constexpr Cycles unconstrained = std::numeric_limits<Cycles>::min();
constexpr Cycles impossible = std::numeric_limits<Cycles>::max();

// The least o(b) - o(a) when o(a) <= o(b). On a contended resource one of the
// two intervals comes after the other; b's interval cannot come first when
// that needs o(b) < o(a), so b's comes after a's. A dependency fixes the
// order outright.
Cycles offset_gap(std::span<const Occupancy> a, std::span<const Occupancy> b, bool a_before_b_dependency,
                  bool b_before_a_dependency, Cycles a_completion) {
  if (b_before_a_dependency) {
    return impossible;
  }
  Cycles gap = a_before_b_dependency ? a_completion : unconstrained;
  for (const Occupancy& x : a) {
    for (const Occupancy& y : b) {
      // b's interval first would need o(a) - o(b) >= y.end - x.start > 0.
      if (contend(x, y) && y.end > x.start) {
        gap = std::max(gap, x.end - y.start);
      }
    }
  }
  return gap;
}

// Groups of this many transfers at most: every offset order of a group is
// tried.
constexpr std::size_t offset_order_group = 6;

// For a group of transfers, every order of their offsets: each offset is at
// least its head and the gaps from the offsets before it, and the phase lasts
// at least each offset plus its tail. The least over the orders bounds every
// schedule, since its offsets come in one of these orders.
Cycles offset_order_bound(std::span<const TransferBounds> bounds, std::span<const std::uint32_t> group,
                          const std::vector<std::vector<Cycles>>& gaps) {
  std::vector<std::size_t> order(group.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    order[k] = k;
  }
  Cycles best = impossible;
  std::vector<Cycles> offsets(group.size());
  do {
    Cycles length = 0;
    bool feasible = true;
    for (std::size_t k = 0; k < order.size() && feasible; ++k) {
      Cycles offset = bounds[group[order[k]]].head;
      for (std::size_t i = 0; i < k; ++i) {
        const Cycles gap = gaps[order[i]][order[k]];
        feasible = gap != impossible;
        if (!feasible) {
          break;
        }
        if (gap != unconstrained) {
          offset = std::max(offset, offsets[i] + gap);
        }
      }
      offsets[k] = offset;
      length = std::max(length, offset + bounds[group[order[k]]].tail);
    }
    if (feasible) {
      best = std::min(best, length);
    }
  } while (std::next_permutation(order.begin(), order.end()));
  return best == impossible ? 0 : best;
}

// Groups: the whole phase when it is small enough, otherwise each transfer
// with the transfers of the largest payloads among those sharing one of its
// tiles.
Cycles contention_bound(std::span<const TransferBounds> bounds, std::span<const PendingTransfer> transfers,
                        const MemoryDependencies& dependencies, std::uint16_t tile_count) {
  std::vector<std::vector<Occupancy>> occupied;
  occupied.reserve(transfers.size());
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    occupied.push_back(occupancies(bounds[index], transfers[index]));
  }
  const auto depends = [&](std::uint32_t earlier, std::uint32_t later) {
    return std::binary_search(dependencies.begin(), dependencies.end(), MemoryDependency{earlier, later});
  };
  const auto group_bound = [&](std::span<const std::uint32_t> group) {
    std::vector<std::vector<Cycles>> gaps(group.size(), std::vector<Cycles>(group.size(), unconstrained));
    for (std::size_t i = 0; i < group.size(); ++i) {
      for (std::size_t j = 0; j < group.size(); ++j) {
        if (i != j) {
          gaps[i][j] = offset_gap(occupied[group[i]], occupied[group[j]], depends(group[i], group[j]),
                                  depends(group[j], group[i]), bounds[group[i]].timing.completion);
        }
      }
    }
    return offset_order_bound(bounds, group, gaps);
  };
  if (transfers.size() <= offset_order_group) {
    std::vector<std::uint32_t> all(transfers.size());
    for (std::uint32_t index = 0; index < all.size(); ++index) {
      all[index] = index;
    }
    return group_bound(all);
  }
  std::vector<std::vector<std::uint32_t>> users(tile_count);
  for (std::uint32_t index = 0; index < transfers.size(); ++index) {
    for_each_endpoint_tile(transfers[index], [&](std::uint16_t tile) { users[tile].push_back(index); });
  }
  Cycles best = 0;
  std::vector<std::uint32_t> neighbours;
  for (std::uint32_t seed = 0; seed < transfers.size(); ++seed) {
    neighbours.clear();
    for_each_endpoint_tile(transfers[seed], [&](std::uint16_t tile) {
      for (const std::uint32_t other : users[tile]) {
        if (other != seed && neighbours.size() < 4 * offset_order_group) {
          neighbours.push_back(other);
        }
      }
    });
    std::sort(neighbours.begin(), neighbours.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::tie(bounds[b].items, a) < std::tie(bounds[a].items, b);
    });
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    std::vector<std::uint32_t> group{seed};
    for (std::size_t k = 0; k < neighbours.size() && group.size() < offset_order_group; ++k) {
      group.push_back(neighbours[k]);
    }
    best = std::max(best, group_bound(group));
  }
  return best;
}

}  // namespace

std::uint32_t PhaseLowerBound::cycles() const {
  return std::max({endpoint_work, single_transfer, dependency_chain, send_bus, receive_bus, shared_receivers,
                   memory_element, contention});
}

std::expected<IsolatedTransferTiming, ExchangeLoweringError> isolated_transfer_timing(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::size_t index) {
  const LocalPhase phase = local_phase(topology, transfers[index], receive);
  IPU_TRY_ASSIGN(const ipu_exchange::Topology local_topology, ipu_exchange::Topology::create(phase.physical));
  const auto tile_count = static_cast<std::uint16_t>(phase.physical.size());
  const std::span<const PendingTransfer> alone(&phase.transfer, 1);
  MaterializedSchedule schedule(tile_count, alone);
  std::vector<TileLastTransfers> last_transfers(tile_count);
  // With deferred alignment checks an empty phase takes the transfer at
  // offset 0; the checked search can only place it later, and later only
  // shifts every cycle measured here.
  IPU_TRY_ASSIGN(const std::uint32_t completion,
                 schedule.append(local_topology, alone, phase.receive, 0, 0, false, last_transfers));
  return read_isolated_timing(phase, schedule, completion);
}

std::expected<PhaseLowerBound, ExchangeLoweringError> phase_lower_bound(const ipu_exchange::Topology& topology,
                                                                        std::span<const PendingTransfer> transfers,
                                                                        const ReceiveConfiguration& receive,
                                                                        std::uint16_t tile_count) {
  PhaseLowerBound bound;
  bound.endpoint_work = endpoint_work_lower_bound(transfers, tile_count);
  std::vector<TransferBounds> bounds;
  bounds.reserve(transfers.size());
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    IPU_TRY_ASSIGN(IsolatedTransferTiming timing, isolated_transfer_timing(topology, transfers, receive, index));
    const Cycles items = Cycles{timing.send_payload_end} - timing.send_payload_start;
    const Cycles end = timing.end;
    bound.single_transfer = std::max(bound.single_transfer, timing.end);
    bounds.push_back({std::move(timing), items, 0, end});
  }
  const MemoryDependencies dependencies = memory_dependencies(transfers, tile_count);
  propagate_dependencies(bounds, dependencies);
  Cycles chain = 0;
  for (const TransferBounds& b : bounds) {
    chain = std::max(chain, b.head + b.tail);
  }
  bound.dependency_chain = clip(chain);
  bound.send_bus = clip(send_bus_bound(bounds, transfers, tile_count));
  bound.receive_bus = clip(receive_bus_bound(bounds, tile_count));
  bound.shared_receivers = clip(shared_receiver_bound(bounds, tile_count));
  bound.memory_element = clip(memory_element_bound(bounds, transfers));
  bound.contention = clip(contention_bound(bounds, transfers, dependencies, tile_count));
  return bound;
}

std::expected<PhaseLowerBound, ExchangeLoweringError> problem_lower_bound(std::uint16_t tile_count,
                                                                          const ExchangeScheduleProblem& problem) {
  const auto c600 = ipu_exchange::Topology::c600().physical();
  IPU_TRY_ASSIGN(const ipu_exchange::Topology topology,
                 ipu_exchange::Topology::create({c600.begin(), c600.begin() + tile_count}));
  IPU_TRY_ASSIGN(const std::vector<PendingTransfer> transfers, pending_from_problem(problem, tile_count));
  IPU_TRY_ASSIGN(const ReceiveConfiguration receive, receive_configuration(transfers, tile_count));
  return phase_lower_bound(topology, transfers, receive, tile_count);
}

}  // namespace ipu_codegen::exchange
