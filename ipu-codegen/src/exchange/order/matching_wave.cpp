#include "ipu_codegen/exchange/order/matching_wave.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order/transfer_graph.hpp"

namespace ipu_codegen::exchange::order {
namespace {

std::uint16_t destination_tile(const PendingTransfer& transfer) { return transfer.destinations.front().tile; }

std::vector<std::uint16_t> source_tiles(std::span<const PendingTransfer> transfers) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(transfers.size());
  for (const PendingTransfer& transfer : transfers) {
    tiles.push_back(transfer.source);
  }
  return tiles;
}

std::vector<std::uint16_t> destination_tiles(std::span<const PendingTransfer> transfers) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(transfers.size());
  for (const PendingTransfer& transfer : transfers) {
    tiles.push_back(destination_tile(transfer));
  }
  return tiles;
}

bool all_point_to_point(std::span<const PendingTransfer> transfers) {
  return std::ranges::all_of(transfers,
                             [](const PendingTransfer& transfer) { return transfer.destinations.size() == 1; });
}

// Work per transfer, or nothing when a word count makes no whole number of
// items: such a transfer cannot be placed anyway, so no candidate is worth
// building.
std::optional<std::vector<std::uint32_t>> wave_work(std::span<const PendingTransfer> transfers) {
  std::vector<std::uint32_t> work;
  work.reserve(transfers.size());
  for (const PendingTransfer& transfer : transfers) {
    const bool paired = transfer.width == ExchangeItemWidth::Paired64;
    if (transfer.words == 0 || (paired && transfer.words % 2 != 0)) {
      return std::nullopt;
    }
    work.push_back(paired ? transfer.words >> 1 : transfer.words);
  }
  return work;
}

// Waves only pay off when no tile carries far more than its share of the
// transfers: a tile that sends or receives more than twice the transfers per
// matchable tile would take one wave per transfer and serialise the phase.
bool degrees_allow_waves(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    ++sends[transfer.source];
    ++receives[destination_tile(transfer)];
  }
  std::uint64_t senders = 0;
  std::uint64_t receivers = 0;
  std::uint64_t busiest = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    senders += sends[tile] > 0 ? 1 : 0;
    receivers += receives[tile] > 0 ? 1 : 0;
    busiest = std::max({busiest, sends[tile], receives[tile]});
  }
  const std::uint64_t matchable = std::max<std::uint64_t>(1, std::min(senders, receivers));
  const std::uint64_t share = (transfers.size() + matchable - 1) / matchable;
  return busiest <= 2 * share;
}

std::uint64_t saturating_sub(std::uint64_t value, std::uint64_t amount) { return value > amount ? value - amount : 0; }

// Builds the waves one after the other. All keys are read on the fly from the
// flat per-transfer and per-tile tables below, so sorting never follows a
// transfer's own lists.
//
// A wave's matching only ever takes the most urgent ready transfer of each
// (sending tile, receiving tile) pair: its other transfers reach the same
// receiver and so can neither reach a free receiver nor extend a path that the
// first one could not. The builder therefore keeps the ready transfers of each
// pair in a heap, ordered by their static key (position, work descending,
// index) which is the urgency order inside one pair, and lists only the heads
// in each wave. A wave then costs in the number of distinct ready tile pairs,
// not in the number of ready transfers.
class WaveBuilder {
 public:
  WaveBuilder(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
              std::span<const std::uint32_t> current_order, std::vector<std::uint32_t> work,
              const MemoryDependencies& dependencies)
      : tile_count_(tile_count),
        sources_(source_tiles(transfers)),
        destinations_(destination_tiles(transfers)),
        positions_(transfer_positions(current_order, transfers.size())),
        work_(std::move(work)),
        graph_(dependencies, transfers.size()),
        send_work_(tile_count, 0),
        receive_work_(tile_count, 0),
        pair_of_(transfers.size(), 0),
        sender_pairs_(tile_count) {
    form_pairs();
    for (std::uint32_t transfer = 0; transfer < transfers.size(); ++transfer) {
      send_work_[sources_[transfer]] += work_[transfer];
      receive_work_[destinations_[transfer]] += work_[transfer];
      if (graph_.in_degree(transfer) == 0) {
        make_ready(transfer);
      }
    }
    order_.reserve(transfers.size());
  }

  std::optional<std::vector<std::uint32_t>> build() {
    while (order_.size() < sources_.size()) {
      const WaveReadyLists lists = ready_lists();
      const std::vector<std::uint16_t> senders = sorted_senders(lists);
      const WaveMatching matching = maximum_matching(lists, senders);
      const std::vector<std::uint32_t> wave = matched_wave(matching);
      if (wave.empty()) {
        return std::nullopt;
      }
      place(wave);
    }
    return std::move(order_);
  }

 private:
  // The ready transfers of one (sending tile, receiving tile) pair.
  struct TilePair {
    std::uint16_t source = 0;
    // A heap whose front is the pair's most urgent ready transfer.
    std::vector<std::uint32_t> ready;
  };

  // Numbers the tile pairs in order of first appearance.
  void form_pairs() {
    std::unordered_map<std::uint32_t, std::uint32_t> numbers;
    for (std::uint32_t transfer = 0; transfer < sources_.size(); ++transfer) {
      const std::uint32_t key = std::uint32_t{sources_[transfer]} << 16 | destinations_[transfer];
      const auto [found, added] = numbers.try_emplace(key, static_cast<std::uint32_t>(pairs_.size()));
      if (added) {
        pairs_.push_back({sources_[transfer], {}});
      }
      pair_of_[transfer] = found->second;
    }
  }

  // The order inside one pair, whose transfers share the receive work of
  // their destination: position, then work descending, then index. As a heap
  // comparison it puts the most urgent transfer at the front.
  [[nodiscard]] bool less_urgent(std::uint32_t a, std::uint32_t b) const {
    return std::tuple(positions_[b], work_[a], b) < std::tuple(positions_[a], work_[b], a);
  }

  void make_ready(std::uint32_t transfer) {
    TilePair& pair = pairs_[pair_of_[transfer]];
    if (pair.ready.empty()) {
      sender_pairs_[pair.source].push_back(pair_of_[transfer]);
    }
    pair.ready.push_back(transfer);
    std::push_heap(pair.ready.begin(), pair.ready.end(), [this](auto a, auto b) { return less_urgent(a, b); });
  }

  // Takes a placed transfer, always the head of its pair, out of the ready set.
  void take(std::uint32_t transfer) {
    const std::uint32_t number = pair_of_[transfer];
    TilePair& pair = pairs_[number];
    std::pop_heap(pair.ready.begin(), pair.ready.end(), [this](auto a, auto b) { return less_urgent(a, b); });
    pair.ready.pop_back();
    if (pair.ready.empty()) {
      std::erase(sender_pairs_[pair.source], number);
    }
  }

  // Per sending tile the heads of its ready tile pairs, ascending by
  // (position, remaining receive work of the destination descending, work
  // descending, index): the order the whole ready list of the tile would have,
  // restricted to the first transfer to each receiver.
  WaveReadyLists ready_lists() const {
    WaveReadyLists lists;
    lists.offsets.assign(std::size_t{tile_count_} + 1, 0);
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
      lists.offsets[tile + 1] = lists.offsets[tile] + static_cast<std::uint32_t>(sender_pairs_[tile].size());
    }
    lists.transfers.reserve(lists.offsets.back());
    const auto more_urgent = [this](std::uint32_t a, std::uint32_t b) {
      return std::tuple(positions_[a], receive_work_[destinations_[b]], work_[b], a) <
             std::tuple(positions_[b], receive_work_[destinations_[a]], work_[a], b);
    };
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
      const auto begin = lists.transfers.end();
      for (const std::uint32_t number : sender_pairs_[tile]) {
        lists.transfers.push_back(pairs_[number].ready.front());
      }
      std::sort(lists.transfers.begin() + (begin - lists.transfers.begin()), lists.transfers.end(), more_urgent);
    }
    return lists;
  }

  // The tiles with ready transfers, ascending by (smallest position in the
  // tile's list, remaining send work descending, tile).
  std::vector<std::uint16_t> sorted_senders(const WaveReadyLists& lists) const {
    std::vector<std::uint16_t> senders;
    for (std::uint16_t tile = 0; tile < tile_count_; ++tile) {
      if (!lists.of(tile).empty()) {
        senders.push_back(tile);
      }
    }
    std::ranges::sort(senders, [&](std::uint16_t a, std::uint16_t b) {
      return std::tuple(positions_[lists.of(a).front()], send_work_[b], a) <
             std::tuple(positions_[lists.of(b).front()], send_work_[a], b);
    });
    return senders;
  }

  // Breadth-first layering from the free sending tiles over matched
  // receivers. Returns whether a free receiver was reached.
  bool layer(const WaveReadyLists& lists, std::span<const std::uint16_t> senders, WaveMatching& matching) const {
    std::vector<std::uint16_t> queue;
    queue.reserve(senders.size());
    for (const std::uint16_t sender : senders) {
      const bool free = !matching.sender_transfer[sender];
      matching.layers[sender] = free ? 0 : unreached_layer;
      if (free) {
        queue.push_back(sender);
      }
    }
    bool free_receiver_reached = false;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint16_t sender = queue[head];
      for (const std::uint32_t transfer : lists.of(sender)) {
        const std::optional<std::uint16_t> owner = matching.receiver_sender[destinations_[transfer]];
        if (!owner) {
          free_receiver_reached = true;
        } else if (matching.layers[*owner] == unreached_layer) {
          matching.layers[*owner] = matching.layers[sender] + 1;
          queue.push_back(*owner);
        }
      }
    }
    return free_receiver_reached;
  }

  // Hopcroft-Karp from an empty matching: layer, then augment from every free
  // sending tile in sorted order, until a round augments nothing.
  WaveMatching maximum_matching(const WaveReadyLists& lists, std::span<const std::uint16_t> senders) const {
    WaveMatching matching(tile_count_);
    while (!senders.empty() && layer(lists, senders, matching)) {
      bool augmented = false;
      for (const std::uint16_t sender : senders) {
        if (!matching.sender_transfer[sender] && augment_ready_matching(sender, lists, destinations_, matching)) {
          augmented = true;
        }
      }
      if (!augmented) {
        break;
      }
    }
    return matching;
  }

  // The matched transfers, ascending by (position, work descending, source
  // tile, destination tile, index).
  std::vector<std::uint32_t> matched_wave(const WaveMatching& matching) const {
    std::vector<std::uint32_t> wave;
    for (const std::optional<std::uint32_t>& transfer : matching.sender_transfer) {
      if (transfer) {
        wave.push_back(*transfer);
      }
    }
    std::ranges::sort(wave, [this](std::uint32_t a, std::uint32_t b) {
      return std::tuple(positions_[a], work_[b], sources_[a], destinations_[a], a) <
             std::tuple(positions_[b], work_[a], sources_[b], destinations_[b], b);
    });
    return wave;
  }

  void place(std::span<const std::uint32_t> wave) {
    std::vector<std::uint32_t> released;
    for (const std::uint32_t transfer : wave) {
      take(transfer);
      order_.push_back(transfer);
      send_work_[sources_[transfer]] = saturating_sub(send_work_[sources_[transfer]], work_[transfer]);
      receive_work_[destinations_[transfer]] = saturating_sub(receive_work_[destinations_[transfer]], work_[transfer]);
      graph_.release(transfer, [&](std::uint32_t successor) { released.push_back(successor); });
    }
    for (const std::uint32_t transfer : released) {
      make_ready(transfer);
    }
  }

  std::uint16_t tile_count_;
  // Per transfer its source and its only destination tile.
  std::vector<std::uint16_t> sources_;
  std::vector<std::uint16_t> destinations_;
  std::vector<std::uint64_t> positions_;
  std::vector<std::uint32_t> work_;
  TransferGraph graph_;
  std::vector<std::uint64_t> send_work_;
  std::vector<std::uint64_t> receive_work_;
  // The tile pair of every transfer, the pairs, and per sending tile the
  // pairs that have ready transfers.
  std::vector<std::uint32_t> pair_of_;
  std::vector<TilePair> pairs_;
  std::vector<std::vector<std::uint32_t>> sender_pairs_;
  std::vector<std::uint32_t> order_;
};

}  // namespace

bool augment_ready_matching(std::uint16_t sender, const WaveReadyLists& ready,
                            std::span<const std::uint16_t> destination_tiles, WaveMatching& matching) {
  const std::uint32_t layer = matching.layers[sender];
  for (const std::uint32_t transfer : ready.of(sender)) {
    const std::uint16_t receiver = destination_tiles[transfer];
    const std::optional<std::uint16_t> owner = matching.receiver_sender[receiver];
    const bool extends = !owner || (layer != unreached_layer && matching.layers[*owner] == layer + 1 &&
                                    augment_ready_matching(*owner, ready, destination_tiles, matching));
    if (extends) {
      matching.sender_transfer[sender] = transfer;
      matching.receiver_sender[receiver] = sender;
      return true;
    }
  }
  matching.layers[sender] = unreached_layer;
  return false;
}

std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count, std::span<const std::uint32_t> current_order,
    const MemoryDependencies* dependencies) {
  if (transfers.size() < 2 || !all_point_to_point(transfers) || !degrees_allow_waves(transfers, tile_count)) {
    return std::nullopt;
  }
  std::optional<std::vector<std::uint32_t>> work = wave_work(transfers);
  if (!work) {
    return std::nullopt;
  }
  MemoryDependencies computed;
  return WaveBuilder(transfers, tile_count, current_order, std::move(*work),
                     known_or_computed_dependencies(dependencies, transfers, tile_count, computed))
      .build();
}

}  // namespace ipu_codegen::exchange::order
