#include "ipu_codegen/exchange/greedy_materialization.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>
#include <vector>

#include "ipu_codegen/exchange/endpoint_work.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order/transfer_graph.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

// Below this queue length a stale top is always fixed in place.
constexpr std::size_t rebuild_threshold = 128;

// Restores the max-heap order after the entry at `position` lost priority.
template <class Entry>
void sift_down(std::vector<Entry>& heap, std::size_t position) {
  const std::size_t size = heap.size();
  for (;;) {
    const std::size_t left = 2 * position + 1;
    if (left >= size) {
      return;
    }
    std::size_t child = left;
    if (left + 1 < size && heap[left] < heap[left + 1]) {
      child = left + 1;
    }
    if (!(heap[position] < heap[child])) {
      return;
    }
    std::swap(heap[position], heap[child]);
    position = child;
  }
}

using GroupKey = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

// A queue entry as the heap holds it: the two fields that change, and the
// transfer's rank in the order of the fields that do not (more destinations,
// more items, the smaller source, the smaller index first). Comparing two of
// these gives the same answer as comparing their ReadyTransfer records, so
// the heap goes through the same states, but an entry is half the size and
// a comparison is three fields deep at most.
struct QueueEntry {
  std::uint64_t pressure = 0;
  std::uint32_t ready_cycle = 0;
  std::uint32_t rank = 0;  // 0 for the most urgent transfer among equal cycles and pressures

  friend bool operator<(const QueueEntry& lower, const QueueEntry& higher) {
    if (lower.ready_cycle != higher.ready_cycle) {
      return lower.ready_cycle > higher.ready_cycle;
    }
    if (lower.pressure != higher.pressure) {
      return lower.pressure < higher.pressure;
    }
    return lower.rank > higher.rank;
  }
};

// The transfer the scheduler found current at the top of its queue.
struct QueueTop {
  std::uint32_t transfer = 0;
  std::uint32_t ready_cycle = 0;
};

// What refreshing a queue entry reads of its transfer, kept per rank: the
// queue holds ranks, and a stale top is refreshed from this one record and
// its run of tiles instead of from five arrays indexed by transfer.
struct RankedTransfer {
  std::uint32_t data_ready = 0;  // largest completion of its placed predecessors
  std::uint32_t tiles_begin = 0;
  std::uint32_t tile_count = 0;
  std::uint32_t send_tiles = 0;  // the first tiles: source, and partner if any
};

class TransferScheduler {
 public:
  TransferScheduler(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                    const MemoryDependencies& dependencies)
      : tile_load_(tile_count, 0),
        graph_(dependencies, transfers.size()),
        group_of_(transfers.size()),
        transfers_(transfers) {
    tile_begin_.reserve(transfers.size() + 1);
    for (const PendingTransfer& t : transfers) {
      const std::uint32_t items = transfer_work(t);
      tile_begin_.push_back(static_cast<std::uint32_t>(tiles_.size()));
      for_each_endpoint_tile(t, [&](std::uint16_t tile) {
        tile_load_[tile] += items;
        tiles_.push_back(tile);
      });
      track_load_ = track_load_ || t.destinations.size() > 1;
    }
    tile_begin_.push_back(static_cast<std::uint32_t>(tiles_.size()));
    rank_transfers();
    by_rank_.reserve(transfers.size());
    for (const std::uint32_t i : transfer_of_rank_) {
      by_rank_.push_back(
          {0, tile_begin_[i], tile_begin_[i + 1] - tile_begin_[i], transfers[i].paired_source ? 2U : 1U});
    }
    if (track_load_) {
      index_tile_occurrences(tile_count);
    }
  }

  // Queues every transfer without predecessors, with at most one transfer
  // per set of identical endpoints competing at a time.
  void seed() {
    std::map<GroupKey, std::size_t> numbers;
    for (std::uint32_t i = 0; i < transfers_.size(); ++i) {
      if (graph_.in_degree(i) != 0) {
        continue;
      }
      const QueueEntry entry = make_entry(i, 0);
      const auto [it, added] = numbers.try_emplace(group_key(transfers_[i]), groups_.size());
      if (added) {
        groups_.emplace_back();
      }
      push(groups_[it->second], entry);
      group_of_[i] = it->second;
    }
    for (const auto& group : groups_) {
      if (!group.empty()) {
        ready_.push_back(group.front());
      }
    }
    std::make_heap(ready_.begin(), ready_.end());
  }

  [[nodiscard]] bool empty() const { return ready_.empty(); }

  // Re-evaluates the top entry; returns it when it is current, or fixes the
  // queue and returns nothing when it was stale.
  std::optional<QueueTop> current_top(std::span<const TileReady> ready) {
    QueueEntry& top = ready_.front();
    const QueueEntry fresh = refresh(top, ready);
    if (fresh.ready_cycle == top.ready_cycle && fresh.pressure == top.pressure) {
      return QueueTop{transfer_of_rank_[top.rank], top.ready_cycle};
    }
    ++refreshes_;
    const std::size_t size = ready_.size();
    if (size < rebuild_threshold || static_cast<std::size_t>(std::bit_width(size) - 1) * refreshes_ < size) {
      top = fresh;
      sift_down(ready_, 0);
    } else {
      for (QueueEntry& entry : ready_) {
        entry = refresh(entry, ready);
      }
      std::make_heap(ready_.begin(), ready_.end());
    }
    return std::nullopt;
  }

  // Takes the top entry out; its group's next transfer takes its place.
  void take_top(std::uint32_t ready_cycle) {
    const QueueEntry top = ready_.front();
    std::pop_heap(ready_.begin(), ready_.end());
    ready_.pop_back();
    if (const auto group = group_of_[transfer_of_rank_[top.rank]]) {
      auto& waiting = groups_[*group];
      std::pop_heap(waiting.begin(), waiting.end());
      waiting.pop_back();
      if (!waiting.empty()) {
        QueueEntry next = waiting.front();
        next.ready_cycle = ready_cycle;
        push(ready_, next);
      }
    }
  }

  // Records a placement: lowers the tile loads and releases the successors.
  void placed(std::uint32_t transfer, std::uint32_t completion) {
    refreshes_ = 0;
    if (track_load_) {
      const std::uint32_t items = transfer_work(transfers_[transfer]);
      for (const std::uint16_t tile : tiles_of(transfer)) {
        const std::uint64_t lowered = tile_load_[tile] > items ? tile_load_[tile] - items : 0;
        if (!pressures_.empty()) {
          const std::uint64_t drop = tile_load_[tile] - lowered;
          for (std::uint32_t k = occurrence_begin_[tile]; k < occurrence_begin_[tile + 1]; ++k) {
            pressures_[occurrences_[k]] -= drop;
          }
        }
        tile_load_[tile] = lowered;
      }
    }
    for (const std::uint32_t successor : graph_.successors(transfer)) {
      std::uint32_t& ready_cycle = by_rank_[rank_[successor]].data_ready;
      ready_cycle = std::max(ready_cycle, completion);
    }
    graph_.release(transfer,
                   [&](std::uint32_t successor) { push(ready_, make_entry(successor, data_ready(successor))); });
  }

  [[nodiscard]] std::uint32_t data_ready(std::uint32_t transfer) const { return by_rank_[rank_[transfer]].data_ready; }

 private:
  static void push(std::vector<QueueEntry>& heap, const QueueEntry& entry) {
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end());
  }

  static GroupKey group_key(const PendingTransfer& t) {
    std::vector<std::uint16_t> destinations;
    destinations.reserve(t.destinations.size());
    for (const auto& destination : t.destinations) {
      destinations.push_back(destination.tile);
    }
    return {t.source, t.paired_source, std::move(destinations)};
  }

  // The transfer's tiles as for_each_endpoint_tile visits them: the send side (source,
  // partner) first, then the destinations.
  [[nodiscard]] std::span<const std::uint16_t> tiles_of(std::uint32_t i) const {
    return std::span(tiles_).subspan(tile_begin_[i], tile_begin_[i + 1] - tile_begin_[i]);
  }

  // The tiles of the transfer of a rank.
  [[nodiscard]] std::span<const std::uint16_t> tiles_of(const RankedTransfer& ranked) const {
    return std::span(tiles_).subspan(ranked.tiles_begin, ranked.tile_count);
  }

  [[nodiscard]] std::uint64_t pressure_of_rank(std::uint32_t rank) const {
    if (!pressures_.empty()) {
      return pressures_[rank];
    }
    std::uint64_t sum = 0;
    for (const std::uint16_t tile : tiles_of(by_rank_[rank])) {
      sum += tile_load_[tile];
    }
    return sum;
  }

  [[nodiscard]] QueueEntry make_entry(std::uint32_t i, std::uint32_t ready_cycle) const {
    return {pressure_of_rank(rank_[i]), ready_cycle, rank_[i]};
  }

  [[nodiscard]] QueueEntry refresh(const QueueEntry& entry, std::span<const TileReady> ready) const {
    const RankedTransfer& ranked = by_rank_[entry.rank];
    const std::span<const std::uint16_t> tiles = tiles_of(ranked);
    const std::size_t sends = ranked.send_tiles;
    std::uint32_t cycle = ranked.data_ready;
    for (std::size_t k = 0; k < sends; ++k) {
      cycle = std::max(cycle, ready[tiles[k]].send_ready);
    }
    for (std::size_t k = sends; k < tiles.size(); ++k) {
      cycle = std::max(cycle, ready[tiles[k]].receive_ready);
    }
    QueueEntry fresh = entry;
    fresh.ready_cycle = cycle;
    if (track_load_) {
      fresh.pressure = pressure_of_rank(entry.rank);
    }
    return fresh;
  }

  // Lists, per tile, every occurrence of the tile among the transfers' tiles,
  // so that a placement can lower the pressure of every transfer that shares
  // a tile with it instead of queue refreshes summing the tile loads again.
  // That pays while tiles are shared by a moderate number of transfers; with
  // a tile in thousands of them (one tile streaming to another) each placement
  // would walk thousands of occurrences, and the sums stay with the refreshes.
  void index_tile_occurrences(std::uint16_t tile_count) {
    constexpr std::uint64_t most_occurrences_per_tile = 1024;
    occurrence_begin_.assign(std::size_t{tile_count} + 1, 0);
    for (const std::uint16_t tile : tiles_) {
      ++occurrence_begin_[std::size_t{tile} + 1];
    }
    std::uint64_t walked = 0;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      const std::uint64_t count = occurrence_begin_[tile + 1];
      walked += count * count;
      occurrence_begin_[tile + 1] += occurrence_begin_[tile];
    }
    if (walked > most_occurrences_per_tile * tiles_.size()) {
      occurrence_begin_.clear();
      return;
    }
    occurrences_.resize(tiles_.size());
    std::vector<std::uint32_t> next(occurrence_begin_.begin(), occurrence_begin_.end() - 1);
    for (std::uint32_t i = 0; i < transfers_.size(); ++i) {
      for (const std::uint16_t tile : tiles_of(i)) {
        occurrences_[next[tile]++] = rank_[i];
      }
    }
    pressures_.resize(transfers_.size());
    for (std::uint32_t i = 0; i < transfers_.size(); ++i) {
      std::uint64_t sum = 0;
      for (const std::uint16_t tile : tiles_of(i)) {
        sum += tile_load_[tile];
      }
      pressures_[rank_[i]] = sum;
    }
  }

  // Ranks the transfers by the priority fields that never change: more
  // destinations, more items, the smaller source tile, the smaller index.
  void rank_transfers() {
    transfer_of_rank_.resize(transfers_.size());
    std::iota(transfer_of_rank_.begin(), transfer_of_rank_.end(), std::uint32_t{0});
    const auto static_key = [this](std::uint32_t i) {
      const PendingTransfer& t = transfers_[i];
      return ReadyTransfer{0, t.destinations.size(), i, 0, transfer_work(t), t.source};
    };
    std::sort(transfer_of_rank_.begin(), transfer_of_rank_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return static_key(b) < static_key(a); });
    rank_.resize(transfers_.size());
    for (std::uint32_t rank = 0; rank < transfer_of_rank_.size(); ++rank) {
      rank_[transfer_of_rank_[rank]] = rank;
    }
  }

  std::vector<std::uint64_t> tile_load_;
  // When kept up to date by placements (see index_tile_occurrences): every
  // transfer's pressure by rank, and per tile the ranks of the transfers it
  // occurs in, each once per occurrence, tile t's from occurrence_begin_[t]
  // to occurrence_begin_[t + 1]. Empty otherwise.
  std::vector<std::uint64_t> pressures_;
  std::vector<std::uint32_t> occurrence_begin_;
  std::vector<std::uint32_t> occurrences_;
  // Every transfer's tiles in one flat list (transfer i's from tile_begin_[i]
  // to tile_begin_[i + 1]). Queue refreshes read the tiles of every waiting
  // entry; this keeps them contiguous rather than behind each transfer's own
  // record and lists.
  std::vector<std::uint16_t> tiles_;
  std::vector<std::uint32_t> tile_begin_;
  order::TransferGraph graph_;
  // Per rank, what a queue refresh reads of its transfer, in one record.
  std::vector<RankedTransfer> by_rank_;
  // Per transfer its rank, and per rank its transfer.
  std::vector<std::uint32_t> rank_;
  std::vector<std::uint32_t> transfer_of_rank_;
  std::vector<QueueEntry> ready_;
  std::vector<std::vector<QueueEntry>> groups_;
  std::vector<std::optional<std::size_t>> group_of_;
  std::span<const PendingTransfer> transfers_;
  std::size_t refreshes_ = 0;
  bool track_load_ = false;
};

}  // namespace

bool operator<(const ReadyTransfer& lower, const ReadyTransfer& higher) {
  if (lower.ready_cycle != higher.ready_cycle) {
    return lower.ready_cycle > higher.ready_cycle;
  }
  if (lower.pressure != higher.pressure) {
    return lower.pressure < higher.pressure;
  }
  if (lower.fanout != higher.fanout) {
    return lower.fanout < higher.fanout;
  }
  if (lower.items != higher.items) {
    return lower.items < higher.items;
  }
  if (lower.source != higher.source) {
    return lower.source > higher.source;
  }
  return lower.transfer > higher.transfer;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool incremental_alignment,
    const MemoryDependencies* dependencies) {
  MaterializedSchedule schedule(tile_count, transfers);
  MemoryDependencies computed;
  TransferScheduler scheduler(transfers, tile_count,
                              known_or_computed_dependencies(dependencies, transfers, tile_count, computed));
  std::vector<TileLastTransfers> last_transfers(tile_count);
  scheduler.seed();
  while (!scheduler.empty()) {
    const auto top = scheduler.current_top(schedule.tile_ready);
    if (!top) {
      continue;
    }
    scheduler.take_top(top->ready_cycle);
    IPU_TRY_ASSIGN(const std::uint32_t completion,
                   schedule.append(topology, transfers, receive, top->transfer, scheduler.data_ready(top->transfer),
                                   incremental_alignment, last_transfers));
    scheduler.placed(top->transfer, completion);
  }
  schedule.horizon_cycles = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace ipu_codegen::exchange
