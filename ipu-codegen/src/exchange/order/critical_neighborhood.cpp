#include "ipu_codegen/exchange/order/critical_neighborhood.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>

#include "ipu_codegen/exchange/endpoint_work.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order/transfer_graph.hpp"
#include "ipu_exchange/saturating.hpp"

namespace ipu_codegen::exchange::order {
namespace {

constexpr std::uint64_t max_cycle = std::numeric_limits<std::uint32_t>::max();
// A receive of this many words or more ends beyond the 32-bit address space.
constexpr std::uint32_t unaddressable_words = 0x40000000;

std::uint64_t integer_sqrt(std::uint64_t value) {
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(value)));
  while (root * root > value) {
    --root;
  }
  while ((root + 1) * (root + 1) <= value) {
    ++root;
  }
  return root;
}

using ipu_exchange::saturating_sub;

// Per transfer a flag: a byte rather than a bit, since the neighbourhood's
// sweeps test and set one per endpoint of every transfer.
using TransferFlags = std::vector<std::uint8_t>;

// The critical path of the current schedule: the placed transfer that
// completes last (the highest index among equals) and the chain of its
// critical predecessors.
TransferFlags critical_path(std::span<const std::optional<TransferPlacement>> placements, std::size_t transfer_count) {
  TransferFlags marks(transfer_count, 0);
  std::optional<std::uint32_t> latest;
  for (std::uint32_t transfer = 0; transfer < std::min(placements.size(), transfer_count); ++transfer) {
    const std::optional<TransferPlacement>& placement = placements[transfer];
    if (placement && (!latest || placement->completion_cycle >= placements[*latest]->completion_cycle)) {
      latest = transfer;
    }
  }
  // A link to an unplaced or unknown transfer ends the path as a missing one
  // would.
  for (std::optional<std::uint32_t> transfer = latest;
       transfer && *transfer < std::min(placements.size(), transfer_count) && placements[*transfer] &&
       marks[*transfer] == 0;
       transfer = placements[*transfer]->critical_predecessor) {
    marks[*transfer] = 1;
  }
  return marks;
}

// Marks every transfer of the timeline that lies within the square root of
// its length of a critical one, on either side: one sweep forward from the
// latest critical place and one backward from the next, so that a timeline
// full of critical transfers costs its length, not its length times the
// window. Before the first critical place (and after the last) the latest
// (next) one is taken to be just out of the window's reach.
void mark_near_critical(std::span<const std::uint32_t> timeline, const TransferFlags& critical, TransferFlags& marks) {
  const auto length = static_cast<std::ptrdiff_t>(timeline.size());
  const auto window = static_cast<std::ptrdiff_t>(integer_sqrt(timeline.size()));
  std::ptrdiff_t latest = -window - 1;
  for (std::ptrdiff_t place = 0; place < length; ++place) {
    const std::uint32_t transfer = timeline[place];
    latest = critical[transfer] != 0 ? place : latest;
    marks[transfer] |= place - latest <= window ? 1 : 0;
  }
  std::ptrdiff_t next = length + window;
  for (std::ptrdiff_t place = length - 1; place >= 0; --place) {
    const std::uint32_t transfer = timeline[place];
    next = critical[transfer] != 0 ? place : next;
    marks[transfer] |= next - place <= window ? 1 : 0;
  }
}

// Widens the critical marks on every tile's timeline (the current order
// restricted to the transfers that have the tile as an endpoint) by the square
// root of the timeline's length on either side. Only the timelines of the
// critical transfers' endpoint tiles can hold a critical transfer, so only
// those are swept.
std::vector<bool> neighborhood(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                               std::span<const std::uint32_t> current_order, const TransferFlags& critical) {
  std::vector<std::uint32_t> offsets(std::size_t{tile_count} + 1, 0);
  const auto in_order = [&](std::uint32_t transfer) { return transfer < transfers.size(); };
  for (const std::uint32_t transfer : current_order) {
    if (in_order(transfer)) {
      for_each_endpoint_tile(transfers[transfer], [&](std::uint16_t tile) { ++offsets[tile + 1]; });
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    offsets[tile + 1] += offsets[tile];
  }
  std::vector<std::uint32_t> timelines(offsets.back());
  std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
  for (const std::uint32_t transfer : current_order) {
    if (in_order(transfer)) {
      for_each_endpoint_tile(transfers[transfer], [&](std::uint16_t tile) { timelines[next[tile]++] = transfer; });
    }
  }
  std::vector<std::uint8_t> swept(tile_count, 0);
  for (std::size_t transfer = 0; transfer < transfers.size(); ++transfer) {
    if (critical[transfer] != 0) {
      for_each_endpoint_tile(transfers[transfer], [&](std::uint16_t tile) { swept[tile] = 1; });
    }
  }
  TransferFlags marks = critical;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    if (swept[tile] != 0) {
      mark_near_critical(std::span(timelines).subspan(offsets[tile], offsets[tile + 1] - offsets[tile]), critical,
                         marks);
    }
  }
  return {marks.begin(), marks.end()};
}

RepairReady static_repair_key(std::uint32_t transfer, const RepairContext& context) {
  RepairReady key;
  key.position = context.positions[transfer];
  key.bucket = key.position / context.bucket_width;
  key.in_neighborhood = context.in_neighborhood[transfer];
  key.transfer = transfer;
  return key;
}

// The body of repair_ready, visible here so that the repair's ranking of a
// transfer is inlined rather than a call per evaluation.
inline RepairReady evaluate_key(std::uint32_t transfer, const RepairContext& context) {
  RepairReady key = static_repair_key(transfer, context);
  const PendingTransfer& pending = context.transfers[transfer];
  const RepairTiles& tiles = context.tiles;
  // One walk over the endpoints gathers the clocks, the contiguous
  // destinations and the loads together.
  key.ready_cycle = tiles.send_clocks[pending.source];
  key.endpoint_load = tiles.remaining_loads[pending.source];
  if (pending.paired_source) {
    key.ready_cycle = std::max(key.ready_cycle, tiles.send_clocks[*pending.paired_source]);
    key.endpoint_load += tiles.remaining_loads[*pending.paired_source];
  }
  for (const ExchangeScheduleDestination& destination : pending.destinations) {
    key.ready_cycle = std::max(key.ready_cycle, tiles.receive_clocks[destination.tile]);
    key.contiguous_destinations += tiles.next_addresses[destination.tile] == destination.address ? 1 : 0;
    key.endpoint_load += tiles.remaining_loads[destination.tile];
  }
  return key;
}

__extension__ using PackedKey = unsigned __int128;

// A group's entry in the repair's queue: its best ready transfer's key as it
// was last evaluated, packed so that the unsigned order of the words is the
// key's order among the entries of one bucket, which are the only entries an
// entry is ever compared with. Keys of
// different groups name different transfers, so no two entries are equal.
// Fields whose smaller value is the more urgent go in complemented; position
// and index are compared last, where bucket and neighbourhood already agree,
// and the static rank orders them the same way there.
struct QueueEntry {
  PackedKey high = 0;
  PackedKey low = 0;
  std::uint32_t group = 0;

  // Every field at full width: the bucket, the ready cycle, the contiguous
  // destinations and the neighbourhood, then the endpoint load and the rank.
  // A bucket fits 32 bits except the one of the transfers the order lacks,
  // which is the last: clipping keeps the order.
  static QueueEntry pack(const RepairReady& key, std::uint32_t rank, std::uint32_t group) {
    const std::uint64_t bucket = std::min<std::uint64_t>(key.bucket, std::numeric_limits<std::uint32_t>::max());
    const std::uint64_t first = (~bucket & 0xFFFFFFFF) << 32 | static_cast<std::uint32_t>(~key.ready_cycle);
    return {PackedKey{first} << 64 | (key.contiguous_destinations << 1 | (key.in_neighborhood ? 1 : 0)),
            PackedKey{key.endpoint_load} << 64 | static_cast<std::uint32_t>(~rank), group};
  }
  [[nodiscard]] bool same_key(const QueueEntry& other) const { return high == other.high && low == other.low; }
  friend bool operator<(const QueueEntry& a, const QueueEntry& b) {
    return a.high < b.high || (a.high == b.high && a.low < b.low);
  }
};

// The same order in one 128-bit word, for a phase whose endpoint loads fit 32
// bits and whose contiguous destinations fit 31: the bucket is left out, since
// it is the same for all the entries of one heap, and an entry re-evaluated
// for the same transfer (the rank names it) has the same bucket as before.
// A heap of these moves a third of the bytes and compares one word.
struct CompactQueueEntry {
  PackedKey key = 0;
  std::uint32_t group = 0;

  static CompactQueueEntry pack(const RepairReady& key, std::uint32_t rank, std::uint32_t group) {
    const std::uint64_t first = std::uint64_t{static_cast<std::uint32_t>(~key.ready_cycle)} << 32 |
                                key.contiguous_destinations << 1 | (key.in_neighborhood ? 1 : 0);
    const std::uint64_t second = key.endpoint_load << 32 | static_cast<std::uint32_t>(~rank);
    return {PackedKey{first} << 64 | second, group};
  }
  [[nodiscard]] bool same_key(const CompactQueueEntry& other) const { return key == other.key; }
  friend bool operator<(const CompactQueueEntry& a, const CompactQueueEntry& b) { return a.key < b.key; }
};

constexpr std::uint32_t not_queued = std::numeric_limits<std::uint32_t>::max();

// The repair's queue: at most one entry per group, kept in one binary
// max-heap per bucket. The bucket leads every key, so the greatest entry is
// the greatest of the first bucket that holds any, and a changed key moves
// only through the heap of its bucket, which holds at most a bucket's width
// of groups (a square root of the transfer count) instead of every queued
// group. Keys are distinct, so the greatest entry, and with it every
// decision of the repair, is the one a single heap would give.
template <typename Entry>
class BucketQueue {
 public:
  BucketQueue(std::size_t groups, std::size_t buckets)
      : slots_(groups, not_queued), buckets_(groups, 0), heaps_(buckets) {}

  [[nodiscard]] bool empty() const { return size_ == 0; }

  // The greatest entry; the queue must not be empty.
  const Entry& front() {
    while (heaps_[first_].empty()) {
      ++first_;
    }
    return heaps_[first_].front();
  }

  // Queues the entry's group under the entry, in place of its old entry.
  void put(const Entry& entry, std::uint32_t bucket) {
    const std::uint32_t slot = slots_[entry.group];
    if (slot != not_queued && buckets_[entry.group] == bucket) {
      std::vector<Entry>& heap = heaps_[bucket];
      const bool rises = heap[slot] < entry;
      heap[slot] = entry;
      rises ? sift_up(heap, slot) : sift_down(heap, slot);
      return;
    }
    remove(entry.group);
    std::vector<Entry>& heap = heaps_[bucket];
    buckets_[entry.group] = bucket;
    heap.push_back(entry);
    ++size_;
    first_ = std::min(first_, bucket);
    sift_up(heap, static_cast<std::uint32_t>(heap.size() - 1));
  }

  // Takes the group's entry out, if it has one.
  void remove(std::uint32_t group) {
    const std::uint32_t slot = std::exchange(slots_[group], not_queued);
    if (slot == not_queued) {
      return;
    }
    --size_;
    std::vector<Entry>& heap = heaps_[buckets_[group]];
    const Entry last = heap.back();
    heap.pop_back();
    if (slot == heap.size()) {
      return;
    }
    const bool rises = heap[slot] < last;
    heap[slot] = last;
    slots_[last.group] = slot;
    rises ? sift_up(heap, slot) : sift_down(heap, slot);
  }

 private:
  void place(std::vector<Entry>& heap, std::uint32_t slot, const Entry& entry) {
    heap[slot] = entry;
    slots_[entry.group] = slot;
  }

  void sift_up(std::vector<Entry>& heap, std::uint32_t slot) {
    const Entry entry = heap[slot];
    while (slot > 0) {
      const std::uint32_t parent = (slot - 1) / 2;
      if (!(heap[parent] < entry)) {
        break;
      }
      place(heap, slot, heap[parent]);
      slot = parent;
    }
    place(heap, slot, entry);
  }

  // An entry that sinks is most often the heap's last one moved into a hole,
  // which belongs near the bottom: the greater children move up all the way
  // to a leaf, one comparison per level, and the entry then rises from there
  // to its place (the same place a descent comparing it at every level finds).
  void sift_down(std::vector<Entry>& heap, std::uint32_t slot) {
    const Entry entry = heap[slot];
    const std::uint32_t top = slot;
    const auto size = static_cast<std::uint32_t>(heap.size());
    for (;;) {
      std::uint32_t child = 2 * slot + 1;
      if (child >= size) {
        break;
      }
      if (child + 1 < size && heap[child] < heap[child + 1]) {
        ++child;
      }
      place(heap, slot, heap[child]);
      slot = child;
    }
    while (slot > top) {
      const std::uint32_t parent = (slot - 1) / 2;
      if (!(heap[parent] < entry)) {
        break;
      }
      place(heap, slot, heap[parent]);
      slot = parent;
    }
    place(heap, slot, entry);
  }

  // Per group its slot in its bucket's heap (or not_queued) and that bucket.
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint32_t> buckets_;
  std::vector<std::vector<Entry>> heaps_;
  std::size_t size_ = 0;
  // No bucket before this one holds an entry.
  std::uint32_t first_ = 0;
};

// The transfers that share one endpoint signature: source tile, paired tile,
// and destination tiles sorted ascending with repeats kept.
struct RepairGroup {
  // Static ranks of the group's ready transfers as a min-heap, whose front is
  // the greatest static key: ready_ranks_[ready_begin, ready_begin +
  // ready_size), room for every transfer of the group, since each is made
  // ready once. A transfer placed from behind the front stays in the heap,
  // dead, until it reaches the front and is dropped there.
  std::uint32_t ready_begin = 0;
  std::uint32_t ready_size = 0;
  std::uint32_t ready_count = 0;
  // The group's transfers filed under each of their destinations: a range of
  // the repair's destination entries, sorted by tile, address and index.
  std::uint32_t entries_begin = 0;
  std::uint32_t entries_end = 0;
};

// One transfer filed under one of its destinations.
struct DestinationEntry {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t transfer = 0;

  friend auto operator<=>(const DestinationEntry&, const DestinationEntry&) = default;
};

// The list scheduler of one repair. Every table is flat: the static part of
// each key is ranked once up front, so a group's ready set is a heap of
// ranks, and the destination index is one sorted array searched per group.
class Repair {
 public:
  Repair(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
         std::span<const std::uint32_t> current_order, std::vector<bool> in_neighborhood,
         const MemoryDependencies& dependencies)
      : transfers_(transfers),
        positions_(transfer_positions(current_order, transfers.size())),
        bucket_width_(std::max<std::uint64_t>(1, integer_sqrt(transfers.size()))),
        in_neighborhood_(std::move(in_neighborhood)),
        graph_(dependencies, transfers.size()),
        tiles_(tile_count),
        group_of_(transfers.size(), 0),
        ready_(transfers.size(), false) {
    rank_statically(current_order);
    form_groups();
    index_destinations();
    // One bucket per run of the current order, and the last for the
    // transfers it lacks.
    last_bucket_ = (current_order.size() + bucket_width_ - 1) / bucket_width_;
    order_.reserve(transfers.size());
  }

  // The complete order, or nothing when the repair had to give up.
  std::optional<std::vector<std::uint32_t>> run() {
    return compact_keys() ? run_with<CompactQueueEntry>() : run_with<QueueEntry>();
  }

 private:
  template <typename Entry>
  std::optional<std::vector<std::uint32_t>> run_with() {
    BucketQueue<Entry> queue(groups_.size(), last_bucket_ + 1);
    for (std::uint32_t group = 0; group < groups_.size(); ++group) {
      queue_best(queue, group);
    }
    while (!queue.empty()) {
      const std::uint32_t group = queue.front().group;
      const std::optional<RepairReady> best = best_of(group);
      if (!best) {
        queue.remove(group);
        continue;
      }
      // An entry is evaluated again when it comes first: placements elsewhere
      // may have moved its key since.
      if (const Entry current = queue_entry<Entry>(*best, group); !current.same_key(queue.front())) {
        queue.put(current, bucket_slot(*best));
        continue;
      }
      take(best->transfer, group);
      if (!place(best->transfer, best->ready_cycle)) {
        return std::nullopt;
      }
      release(queue, best->transfer, group);
    }
    if (order_.size() != transfers_.size()) {
      return std::nullopt;
    }
    return std::move(order_);
  }

  // Whether every key fits a compact entry: an endpoint load is at most the
  // sum of the initial loads of the transfer's endpoints, so the busiest
  // tile's initial load times the most endpoints of a transfer bounds them
  // all; the contiguous destinations are at most the destinations.
  [[nodiscard]] bool compact_keys() const {
    const std::uint64_t busiest =
        tiles_.remaining_loads.empty() ? 0 : std::ranges::max(tiles_.remaining_loads, std::less{});
    return max_endpoints_ < (std::uint64_t{1} << 31) &&
           (busiest == 0 || max_endpoints_ <= (std::numeric_limits<std::uint32_t>::max() / busiest));
  }

  RepairContext context() const { return {transfers_, tiles_, positions_, bucket_width_, in_neighborhood_}; }
  RepairReady key_of(std::uint32_t transfer) const { return evaluate_key(transfer, context()); }

  // Ranks every transfer by its static key, the greatest first: earliest
  // bucket, inside the neighbourhood, earliest position, lowest index. A
  // bucket's positions are one run of the current order, so the ranks are
  // dealt out run by run, the neighbourhood's transfers first, without a
  // sort; the transfers the order lacks share the last bucket and follow by
  // index.
  void rank_statically(std::span<const std::uint32_t> current_order) {
    by_rank_.reserve(transfers_.size());
    const auto holds = [&](std::size_t position) {
      const std::uint32_t transfer = current_order[position];
      return transfer < transfers_.size() && positions_[transfer] == position;
    };
    for (std::size_t begin = 0; begin < current_order.size(); begin += bucket_width_) {
      const std::size_t end = begin + std::min<std::uint64_t>(bucket_width_, current_order.size() - begin);
      for (const bool inside : {true, false}) {
        for (std::size_t position = begin; position < end; ++position) {
          if (holds(position) && in_neighborhood_[current_order[position]] == inside) {
            by_rank_.push_back(current_order[position]);
          }
        }
      }
    }
    for (const bool inside : {true, false}) {
      for (std::uint32_t transfer = 0; transfer < transfers_.size(); ++transfer) {
        if (positions_[transfer] == absent_position && in_neighborhood_[transfer] == inside) {
          by_rank_.push_back(transfer);
        }
      }
    }
    rank_.resize(transfers_.size());
    for (std::uint32_t rank = 0; rank < by_rank_.size(); ++rank) {
      rank_[by_rank_[rank]] = rank;
    }
  }

  // The queue's bucket of a key.
  [[nodiscard]] std::uint32_t bucket_slot(const RepairReady& key) const {
    return static_cast<std::uint32_t>(std::min(key.bucket, last_bucket_));
  }
  template <typename Entry>
  [[nodiscard]] Entry queue_entry(const RepairReady& key, std::uint32_t group) const {
    return Entry::pack(key, rank_[key.transfer], group);
  }

  // Groups in order of first appearance by index; the ready transfers in
  // their groups; endpoint loads. Transfers share a group when source,
  // paired tile and sorted destination tiles agree, found through a hash of
  // those tiles laid out flat, in an open-addressed table whose slots hold
  // each group's first transfer plus one (0 for an empty slot).
  void form_groups() {
    signature_tiles();
    const auto signature = [this](std::uint32_t transfer) {
      return std::span(signature_tiles_)
          .subspan(signature_begin_[transfer], signature_begin_[transfer + 1] - signature_begin_[transfer]);
    };
    const auto signature_hash = [&](std::uint32_t transfer) { return tile_list_hash(signature(transfer)); };
    const auto same_signature = [&](std::uint32_t a, std::uint32_t b) {
      return std::ranges::equal(signature(a), signature(b));
    };
    const std::size_t mask = std::bit_ceil(std::max<std::size_t>(2, 2 * transfers_.size())) - 1;
    std::vector<std::uint32_t> firsts(mask + 1, 0);
    for (std::uint32_t transfer = 0; transfer < transfers_.size(); ++transfer) {
      const PendingTransfer& pending = transfers_[transfer];
      std::size_t slot = signature_hash(transfer) & mask;
      while (firsts[slot] != 0 && !same_signature(firsts[slot] - 1, transfer)) {
        slot = (slot + 1) & mask;
      }
      if (firsts[slot] == 0) {
        firsts[slot] = transfer + 1;
        group_of_[transfer] = static_cast<std::uint32_t>(groups_.size());
        groups_.emplace_back();
      } else {
        group_of_[transfer] = group_of_[firsts[slot] - 1];
      }
      RepairGroup& group = groups_[group_of_[transfer]];
      group.entries_end += static_cast<std::uint32_t>(pending.destinations.size());
      ++group.ready_begin;
      const std::uint64_t work = transfer_work(pending);
      for_each_endpoint_tile(pending, [&](std::uint16_t tile) { tiles_.remaining_loads[tile] += work; });
    }
    // ready_begin held each group's transfer count: make it the group's room.
    std::uint32_t begin = 0;
    for (RepairGroup& group : groups_) {
      begin += std::exchange(group.ready_begin, begin);
    }
    ready_ranks_.resize(begin);
    for (std::uint32_t transfer = 0; transfer < transfers_.size(); ++transfer) {
      if (graph_.in_degree(transfer) == 0) {
        make_ready(transfer);
      }
    }
  }

  // Every transfer's endpoint signature as one run: the source, whether it
  // has a paired tile and that tile (0 without one), then the destination
  // tiles ascending with repeats kept.
  void signature_tiles() {
    // Laid out in one pass into an array sized up front.
    signature_begin_.resize(transfers_.size() + 1);
    std::size_t size = 0;
    for (std::size_t transfer = 0; transfer < transfers_.size(); ++transfer) {
      signature_begin_[transfer] = size;
      size += 3 + transfers_[transfer].destinations.size();
    }
    signature_begin_.back() = size;
    signature_tiles_.resize(size);
    auto tile = signature_tiles_.begin();
    for (const PendingTransfer& pending : transfers_) {
      *tile++ = pending.source;
      *tile++ = pending.paired_source ? 1 : 0;
      *tile++ = pending.paired_source.value_or(0);
      max_endpoints_ = std::max<std::uint64_t>(max_endpoints_, pending.destinations.size() + 2);
      const auto destinations = tile;
      for (const ExchangeScheduleDestination& destination : pending.destinations) {
        *tile++ = destination.tile;
      }
      // Destinations often come in tile order already: checking is cheaper
      // than sorting them again.
      if (!std::is_sorted(destinations, tile)) {
        std::sort(destinations, tile);
      }
    }
  }

  // The number of transfers in the group: the room of its ready heap.
  [[nodiscard]] std::uint32_t group_size(std::uint32_t number) const {
    const auto end =
        number + 1 < groups_.size() ? groups_[number + 1].ready_begin : static_cast<std::uint32_t>(ready_ranks_.size());
    return end - groups_[number].ready_begin;
  }

  // Files every transfer under each of its destinations in its group's
  // range (form_groups left each group's entry count in entries_end). A
  // group of one transfer is left without entries: best_of never looks
  // them up for a group with a single ready transfer.
  void index_destinations() {
    std::uint32_t begin = 0;
    for (std::uint32_t number = 0; number < groups_.size(); ++number) {
      RepairGroup& group = groups_[number];
      const std::uint32_t entries = group_size(number) > 1 ? group.entries_end : 0;
      group.entries_begin = begin;
      begin += entries;
      group.entries_end = group.entries_begin;
    }
    destination_entries_.resize(begin);
    for (std::uint32_t transfer = 0; transfer < transfers_.size(); ++transfer) {
      if (group_size(group_of_[transfer]) == 1) {
        continue;
      }
      RepairGroup& group = groups_[group_of_[transfer]];
      for (const ExchangeScheduleDestination& destination : transfers_[transfer].destinations) {
        destination_entries_[group.entries_end++] = {destination.tile, destination.address, transfer};
      }
    }
    for (const RepairGroup& group : groups_) {
      std::sort(destination_entries_.begin() + group.entries_begin, destination_entries_.begin() + group.entries_end);
    }
  }

  void make_ready(std::uint32_t transfer) {
    RepairGroup& group = groups_[group_of_[transfer]];
    ready_[transfer] = true;
    ++group.ready_count;
    const auto ready = ready_ranks_.begin() + group.ready_begin;
    ready[group.ready_size++] = rank_[transfer];
    std::push_heap(ready, ready + group.ready_size, std::greater{});
  }

  // Takes a placed transfer out of its group's ready set.
  void take(std::uint32_t transfer, std::size_t number) {
    RepairGroup& group = groups_[number];
    ready_[transfer] = false;
    --group.ready_count;
    const auto ready = ready_ranks_.begin() + group.ready_begin;
    while (group.ready_size != 0 && !ready_[by_rank_[ready[0]]]) {
      std::pop_heap(ready, ready + group.ready_size--, std::greater{});
    }
  }

  // The group's transfers filed under the destination (tile, address).
  std::span<const DestinationEntry> filed_under(const RepairGroup& group, std::uint16_t tile,
                                                std::uint32_t address) const {
    const auto begin = destination_entries_.begin() + group.entries_begin;
    const auto end = destination_entries_.begin() + group.entries_end;
    const auto first = std::lower_bound(begin, end, DestinationEntry{tile, address, 0});
    auto last = first;
    while (last != end && last->tile == tile && last->address == address) {
      ++last;
    }
    return {first, last};
  }

  // The group's most urgent ready transfer's full key: the greatest static
  // key, unless a ready transfer of the same bucket continues one of its
  // destinations' contiguous receive address and ranks at least as high.
  // Nothing when no transfer of the group is ready.
  std::optional<RepairReady> best_of(std::size_t number) const {
    const RepairGroup& group = groups_[number];
    if (group.ready_count == 0) {
      return std::nullopt;
    }
    const std::uint32_t first = by_rank_[ready_ranks_[group.ready_begin]];
    RepairReady best = key_of(first);
    // With one ready transfer the only candidate is the first itself.
    if (group.ready_count == 1) {
      return best;
    }
    for (const ExchangeScheduleDestination& destination : transfers_[first].destinations) {
      const std::uint64_t next = tiles_.next_addresses[destination.tile];
      if (next == no_next_address) {
        continue;
      }
      for (const DestinationEntry& entry : filed_under(group, destination.tile, static_cast<std::uint32_t>(next))) {
        const std::uint32_t candidate = entry.transfer;
        if (positions_[candidate] / bucket_width_ != best.bucket || !ready_[candidate]) {
          continue;
        }
        if (const RepairReady key = key_of(candidate); key >= best) {
          best = key;
        }
      }
    }
    return best;
  }

  // Queues the group under its best ready transfer's key, or takes it out of
  // the queue when it has none.
  template <typename Entry>
  void queue_best(BucketQueue<Entry>& queue, std::uint32_t group) {
    if (const std::optional<RepairReady> best = best_of(group)) {
      queue.put(queue_entry<Entry>(*best, group), bucket_slot(*best));
    } else {
      queue.remove(group);
    }
  }

  // Advances the clocks of the transfer's endpoints past it. Fails when its
  // finish cycle or the end of a receive does not fit in 32 bits.
  bool place(std::uint32_t transfer, std::uint32_t ready_cycle) {
    const PendingTransfer& pending = transfers_[transfer];
    const std::uint64_t work = transfer_work(pending);
    const std::uint64_t finish = ready_cycle + work;
    if (finish > max_cycle) {
      return false;
    }
    const auto finish_cycle = static_cast<std::uint32_t>(finish);
    tiles_.send_clocks[pending.source] = finish_cycle;
    if (pending.paired_source) {
      tiles_.send_clocks[*pending.paired_source] = finish_cycle;
    }
    if (pending.words >= unaddressable_words) {
      return false;
    }
    for (const ExchangeScheduleDestination& destination : pending.destinations) {
      tiles_.receive_clocks[destination.tile] = finish_cycle;
      const std::uint64_t end = std::uint64_t{destination.address} + 4 * std::uint64_t{pending.words};
      tiles_.next_addresses[destination.tile] = end <= max_cycle ? end : no_next_address;
    }
    for_each_endpoint_tile(pending, [&](std::uint16_t tile) {
      tiles_.remaining_loads[tile] = saturating_sub(tiles_.remaining_loads[tile], work);
    });
    order_.push_back(transfer);
    return true;
  }

  // Makes the placed transfer's released successors ready and gives every
  // group whose best may have changed its new place in the queue.
  template <typename Entry>
  void release(BucketQueue<Entry>& queue, std::uint32_t transfer, std::uint32_t group) {
    touched_.assign(1, group);
    graph_.release(transfer, [&](std::uint32_t successor) {
      make_ready(successor);
      touched_.push_back(group_of_[successor]);
    });
    std::ranges::sort(touched_);
    const auto repeats = std::ranges::unique(touched_);
    touched_.erase(repeats.begin(), repeats.end());
    for (const std::uint32_t number : touched_) {
      queue_best(queue, number);
    }
  }

  std::span<const PendingTransfer> transfers_;
  std::vector<std::uint64_t> positions_;
  std::uint64_t bucket_width_;
  // The queue's bucket of the transfers the current order lacks.
  std::uint64_t last_bucket_ = 0;
  // The most endpoint tiles of any transfer, counting a paired tile whether
  // there is one or not.
  std::uint64_t max_endpoints_ = 0;
  std::vector<bool> in_neighborhood_;
  TransferGraph graph_;
  RepairTiles tiles_;
  // Per transfer its static rank, and the transfers by rank.
  std::vector<std::uint32_t> rank_;
  std::vector<std::uint32_t> by_rank_;
  std::vector<RepairGroup> groups_;
  std::vector<std::uint32_t> ready_ranks_;
  std::vector<std::uint32_t> group_of_;
  std::vector<DestinationEntry> destination_entries_;
  // Every transfer's endpoint signature: signature_tiles_[signature_begin_[t],
  // signature_begin_[t + 1]).
  std::vector<std::size_t> signature_begin_;
  std::vector<std::uint16_t> signature_tiles_;
  // Per transfer whether it is ready and not yet placed.
  std::vector<bool> ready_;
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint32_t> order_;
};

}  // namespace

std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
  // Fields whose smaller value is the more urgent compare reversed.
  if (const auto order = b.bucket <=> a.bucket; order != 0) return order;
  if (const auto order = b.ready_cycle <=> a.ready_cycle; order != 0) return order;
  if (const auto order = a.contiguous_destinations <=> b.contiguous_destinations; order != 0) return order;
  if (const auto order = a.in_neighborhood <=> b.in_neighborhood; order != 0) return order;
  if (const auto order = a.endpoint_load <=> b.endpoint_load; order != 0) return order;
  if (const auto order = b.position <=> a.position; order != 0) return order;
  return b.transfer <=> a.transfer;
}

RepairReady repair_ready(std::uint32_t transfer, const RepairContext& context) {
  return evaluate_key(transfer, context);
}

std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements, const MemoryDependencies* dependencies) {
  const TransferFlags critical = critical_path(placements, transfers.size());
  std::vector<bool> marks = neighborhood(transfers, tile_count, current_order, critical);
  if (std::ranges::count(marks, true) <= 1) {
    return std::nullopt;
  }
  MemoryDependencies computed;
  std::optional<std::vector<std::uint32_t>> repaired =
      Repair(transfers, tile_count, current_order, std::move(marks),
             known_or_computed_dependencies(dependencies, transfers, tile_count, computed))
          .run();
  if (!repaired) {
    return std::vector<std::uint32_t>(current_order.begin(), current_order.end());
  }
  return repaired;
}

}  // namespace ipu_codegen::exchange::order
