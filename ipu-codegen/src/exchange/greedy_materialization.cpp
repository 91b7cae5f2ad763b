#include "ipu_codegen/exchange/greedy_materialization.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <type_traits>
#include <vector>

#include "ipu_codegen/exchange/endpoint_work.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order/transfer_graph.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

// Below this queue length a stale top is always fixed in place.
constexpr std::size_t rebuild_threshold = 128;

// Places `entry` at `hole` or above it, no higher than `top`: the entries on
// the way up that are less than it move down one level each, as
// std::push_heap moves them. By indices, unlike sift_down's descent: a
// parent's pointer costs more to find than the shift an index costs per use
// (by pointers, 1% more instructions in the queue on broadcast 16,000).
template <class Entry>
[[gnu::always_inline]] inline void sift_up(Entry* first, std::size_t hole, std::size_t top, const Entry& entry) {
  while (hole > top) {
    const std::size_t parent = (hole - 1) / 2;
    if (!(first[parent] < entry)) {
      break;
    }
    first[hole] = first[parent];
    hole = parent;
  }
  first[hole] = entry;
}

// Restores the max-heap order after the entry at `position` lost priority.
// Entries are distinct, so the entry stops where the classic swap-down would
// stop it: each entry on the path of larger children moves up one level, all
// the way to a leaf, and the entry then climbs back to its place. A stale
// top mostly sinks deep, and this way it takes one comparison per level on
// the way down instead of two. Always inlined: out of line, the calls of a
// rebuild (one per parent) cost more than the pointer walk saves.
template <class Entry>
[[gnu::always_inline]] inline void sift_down(std::vector<Entry>& heap, std::size_t position) {
  const std::size_t size = heap.size();
  // Walked by pointers rather than indices: an entry is 16 bytes, too wide
  // for a scaled address, so each index cost a shift and an add per use.
  Entry* const first = heap.data();
  // The entries before this one have two children.
  Entry* const pairs_end = first + (size - 1) / 2;
  const Entry sinking = first[position];
  Entry* hole = first + position;
  while (hole < pairs_end) {
    Entry* const left = hole + (hole - first) + 1;
    Entry* const child = left[1] < left[0] ? left : left + 1;
    *hole = *child;
    hole = child;
  }
  // An only child can be the last entry.
  if (const auto index = static_cast<std::size_t>(hole - first); 2 * index + 2 == size) {
    *hole = first[size - 1];
    hole = first + size - 1;
  }
  sift_up(first, static_cast<std::size_t>(hole - first), position, sinking);
}

// Orders the whole vector as a max-heap. std::make_heap sifts every parent
// down the same way, from the last to the first, so the heap's layout is the
// same; sift_down walks it in fewer instructions (a rebuild after stale tops
// is most of the queue's work in a phase that sends every transfer to one
// tile).
template <class Entry>
void build_heap(std::vector<Entry>& heap) {
  for (std::size_t parent = heap.size() / 2; parent-- > 0;) {
    sift_down(heap, parent);
  }
}

// Removes the top entry: the last one takes its place and sinks, as in
// std::pop_heap.
template <class Entry>
void pop_top(std::vector<Entry>& heap) {
  heap.front() = heap.back();
  heap.pop_back();
  if (!heap.empty()) {
    sift_down(heap, 0);
  }
}

// A queue entry as the heap holds it: the two fields that change, and the
// transfer's rank in the order of the fields that do not (more destinations,
// more items, the smaller source, the smaller index first), packed into one
// 128-bit key whose unsigned order is the priority: the complemented ready
// cycle on top (an earlier cycle is greater), then the pressure, then the
// complemented rank. Comparing two keys gives the same answer as comparing
// their ReadyTransfer records, so the heap goes through the same states; an
// entry is half the size of that record, and a comparison is one wide
// compare instead of up to three unpredictable branches.
class QueueEntry {
 public:
  QueueEntry(std::uint64_t pressure, std::uint32_t ready_cycle, std::uint32_t rank)
      : key_((Key{~ready_cycle} << 96) | (Key{pressure} << 32) | Key{~rank}) {}

  [[nodiscard]] std::uint32_t ready_cycle() const { return ~static_cast<std::uint32_t>(key_ >> 96); }
  [[nodiscard]] std::uint64_t pressure() const { return static_cast<std::uint64_t>(key_ >> 32); }
  [[nodiscard]] std::uint32_t rank() const { return ~static_cast<std::uint32_t>(key_); }

  void set_ready_cycle(std::uint32_t cycle) { *this = QueueEntry(pressure(), cycle, rank()); }

  friend bool operator<(const QueueEntry& lower, const QueueEntry& higher) { return lower.key_ < higher.key_; }
  friend bool operator==(const QueueEntry&, const QueueEntry&) = default;

 private:
  __extension__ using Key = unsigned __int128;
  Key key_;
};

// The transfer the scheduler found current at the top of its queue.
struct QueueTop {
  std::uint32_t transfer = 0;
  std::uint32_t ready_cycle = 0;
  std::uint32_t data_ready = 0;  // the largest completion of its predecessors
};

// What the queue reads about a rank, in one 16-byte record: the queue holds
// ranks, and a refresh and the take of the top find here all they read of
// it, instead of in an array of each indexed by rank or by transfer. Without
// the tile occurrences a refresh reads the tiles and the data readiness, so
// the readiness sits here too, and the tiles of a point-to-point send sit in
// the record itself: such a refresh reads one record where it read three
// (the record, a state record and the tile list), each mostly a cache miss.
// The take of a seeded transfer finds its group's next entry through the
// record as well, instead of through the group's cursor.
struct RankedTransfer {
  // Transfers with at most this many tiles keep them in the record.
  static constexpr std::uint32_t most_inline_tiles = 2;

  // The tiles themselves when they fit, else the low and high halves of
  // where they begin in the flat tile list.
  std::array<std::uint16_t, most_inline_tiles> tiles{};
  std::uint32_t tile_count : 29 = 0;
  std::uint32_t paired : 1 = 0;    // whether a partner follows the source
  std::uint32_t seeded : 1 = 0;    // whether it has no predecessors
  std::uint32_t followed : 1 = 0;  // whether its group has a later entry
  std::uint32_t transfer = 0;
  // A seeded transfer's readiness is always 0, and a released one has no
  // group, so one field serves both: for a seeded transfer, where its entry
  // is in the list of grouped entries; for the others, the largest
  // completion of its placed predecessors.
  std::uint32_t link = 0;

  [[nodiscard]] std::uint32_t data_ready() const { return seeded ? 0 : link; }
  [[nodiscard]] bool tiles_inline() const { return tile_count <= most_inline_tiles; }
  [[nodiscard]] std::uint32_t tiles_begin() const { return tiles[0] | (std::uint32_t{tiles[1]} << 16); }
  void set_tiles(std::span<const std::uint16_t> all, std::uint32_t begin, std::uint32_t count) {
    tile_count = count;
    if (tiles_inline()) {
      std::copy_n(all.begin() + begin, count, tiles.begin());
    } else {
      tiles = {static_cast<std::uint16_t>(begin), static_cast<std::uint16_t>(begin >> 16)};
    }
  }

  // The first tiles: the source, and the partner if any.
  [[nodiscard]] std::uint32_t send_tiles() const { return paired ? 2 : 1; }
};
static_assert(sizeof(RankedTransfer) == 16);

// What changes about a transfer while others are placed, kept per rank so
// that a refresh reads one record; only while the tile occurrences are
// indexed (see TileOccurrences), since only then do placements keep the
// figures up to date. A placed transfer's figures are left as they were:
// nothing reads them again, and its occurrences are gone.
//
// The placements' walks visit these records in no useful order, each mostly
// a cache miss, so they hold only what a refresh reads: the ready cycle is
// already the later of the data readiness and the tiles' (the data
// readiness itself is in RankedTransfer, read at the take and when a tile's
// readiness falls), and the pressure takes 32 bits when no transfer's
// pressure can pass them. Pressures only fall from the first seeding's, so
// that is decided once per queue (broadcast 16,000: the records in half the
// bytes).
template <class Pressure>
struct KeptFigures {
  Pressure pressure = 0;  // remaining items on the transfer's tiles
  // The latest of the transfer's data readiness and the readiness of its
  // tiles (send readiness of its send tiles, receive readiness of the others).
  std::uint32_t ready_cycle = 0;
};
using CompactFigures = KeptFigures<std::uint32_t>;
using WideFigures = KeptFigures<std::uint64_t>;
static_assert(sizeof(CompactFigures) == 8);

// Per tile, the ranks of the unplaced transfers it occurs in, once per
// occurrence, those that send from it apart from those that receive on it.
// A placed transfer leaves its lists at once, each occurrence swapped with
// its list's last one, so a walk visits only unplaced transfers and reads
// nothing but the ranks, where dropping placed ranks while walking cost a
// test and a store at every visit.
class TileOccurrences {
 public:
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };

  // `tiles` lists every transfer's tiles as TransferScheduler keeps them.
  TileOccurrences(std::uint16_t tile_count, std::span<const std::uint16_t> tiles,
                  std::span<const std::uint32_t> tile_begin, std::span<const RankedTransfer> by_rank,
                  std::span<const std::uint32_t> rank_of) {
    std::vector<std::uint32_t> counts(2 * std::size_t{tile_count}, 0);
    const auto for_each_occurrence = [&](auto visit) {
      for (std::uint32_t i = 0; i + 1 < tile_begin.size(); ++i) {
        const std::uint32_t rank = rank_of[i];
        const std::uint32_t sends = by_rank[rank].send_tiles();
        for (std::uint32_t k = tile_begin[i]; k < tile_begin[i + 1]; ++k) {
          visit(list_index(tiles[k], k - tile_begin[i] < sends), rank, k);
        }
      }
    };
    for_each_occurrence([&](std::size_t list, std::uint32_t, std::uint32_t) { ++counts[list]; });
    ranges_.resize(counts.size());
    std::uint32_t next = 0;
    for (std::size_t list = 0; list < counts.size(); ++list) {
      ranges_[list] = {next, next};
      next += counts[list];
    }
    short_ranks_ = by_rank.size() <= std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;
    with_ranks([next](auto& ranks) { ranks.resize(next); });
    occurrence_.resize(next);
    slot_.resize(next);
    for_each_occurrence([&](std::size_t list, std::uint32_t rank, std::uint32_t occurrence) {
      const std::uint32_t slot = ranges_[list].end++;
      with_ranks([&](auto& ranks) { ranks[slot] = static_cast<std::remove_reference_t<decltype(ranks[0])>>(rank); });
      occurrence_[slot] = occurrence;
      slot_[occurrence] = slot;
    });
  }

  // Calls visit(rank) for every unplaced transfer in the tile's send or
  // receive list, once per occurrence, in no particular order. Unrolled: a
  // visit is a few instructions, and the loop's own were a third of them
  // (broadcast 16,000: 2% fewer instructions in all unrolled by 4; by 8,
  // only 0.25% fewer again, for twice the code).
  template <class Visit>
  void walk(std::uint16_t tile, bool send, Visit&& visit) const {
    const Range range = ranges_[list_index(tile, send)];
    if (short_ranks_) {
      walk(short_rank_of_slot_.data(), range, visit);
    } else {
      walk(rank_of_slot_.data(), range, visit);
    }
  }

  // Drops a placed transfer from its lists: `tiles` are its tiles, the
  // first `sends` of them sending, and its occurrences are numbered from
  // `first_occurrence` as in the flat tile list.
  void drop(std::span<const std::uint16_t> tiles, std::uint32_t sends, std::uint32_t first_occurrence) {
    for (std::uint32_t k = 0; k < tiles.size(); ++k) {
      const std::uint32_t slot = slot_[first_occurrence + k];
      const std::uint32_t last = --ranges_[list_index(tiles[k], k < sends)].end;
      const std::uint32_t moved = occurrence_[last];
      with_ranks([&](auto& ranks) { ranks[slot] = ranks[last]; });
      occurrence_[slot] = moved;
      slot_[moved] = slot;
    }
  }

 private:
  static std::size_t list_index(std::uint16_t tile, bool send) { return 2 * std::size_t{tile} + (send ? 0 : 1); }

  template <class Rank, class Visit>
  static void walk(const Rank* ranks, Range range, Visit& visit) {
#pragma GCC unroll 4
    for (std::uint32_t k = range.begin; k < range.end; ++k) {
      visit(std::uint32_t{ranks[k]});
    }
  }

  // Calls act(ranks) on the slots' ranks in the width this index keeps them.
  template <class Act>
  void with_ranks(Act&& act) {
    if (short_ranks_) {
      act(short_rank_of_slot_);
    } else {
      act(rank_of_slot_);
    }
  }

  std::vector<Range> ranges_;
  // Per slot of the lists, the rank and the occurrence it holds; per
  // occurrence (an index into the flat tile list), its slot. The walks read
  // the ranks list after list, and with at most 65,536 transfers take them
  // in 16 bits: half the bytes read, and fewer of them pushed out of the
  // cache by the rest (broadcast 16,000: the ranks 0.5 MiB instead of 1).
  std::vector<std::uint16_t> short_rank_of_slot_;
  std::vector<std::uint32_t> rank_of_slot_;
  std::vector<std::uint32_t> occurrence_;
  std::vector<std::uint32_t> slot_;
  bool short_ranks_ = false;
};

class TransferScheduler {
 public:
  TransferScheduler(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                    const MemoryDependencies& dependencies)
      : tile_load_(tile_count, 0),
        graph_(dependencies, transfers.size()),
        transfers_(transfers),
        dependencies_(&dependencies) {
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
    by_rank_.reserve(transfers.size());
    for (const std::uint32_t i : rank_transfers()) {
      RankedTransfer& ranked = by_rank_.emplace_back();
      ranked.set_tiles(tiles_, tile_begin_[i], tile_begin_[i + 1] - tile_begin_[i]);
      ranked.paired = transfers[i].paired_source ? 1 : 0;
      ranked.transfer = i;
    }
    if (track_load_) {
      initial_tile_load_ = tile_load_;
    }
    index_occurrences_ = track_load_ && occurrences_pay(tile_count);
    compact_figures_ = index_occurrences_ && pressures_fit_32_bits();
    index_occurrences();
  }

  // Queues every transfer without predecessors, with at most one transfer
  // per set of identical endpoints competing at a time. `ready` is the tiles'
  // readiness before the first placement. Seeding again starts another run
  // from the same groups, with everything the placements changed reset.
  void seed(std::span<const TileReady> ready) {
    if (seeded_) {
      reset_placements();
    }
    if (occurrences_) {
      seen_ready_.assign(ready.begin(), ready.end());
      // Nothing is placed yet, so no transfer waits on its data.
      with_kept_figures([&](auto& kept) {
        for (std::uint32_t rank = 0; rank < by_rank_.size(); ++rank) {
          kept[rank].ready_cycle = tile_cycle(by_rank_[rank], ready);
        }
      });
    }
    if (!seeded_) {
      group_seeded_transfers();
      seeded_ = true;
    }
    queue_group_heads();
  }

  [[nodiscard]] bool empty() const { return ready_.empty(); }

  // Re-evaluates the top entry; returns it when it is current, or fixes the
  // queue and returns nothing when it was stale.
  std::optional<QueueTop> current_top(std::span<const TileReady> ready) {
    QueueEntry& top = ready_.front();
    const QueueEntry fresh = refresh(top, ready);
    // A refresh keeps the rank, so equal keys mean equal ready cycles and
    // pressures.
    if (fresh == top) {
      const std::uint32_t rank = top.rank();
      const RankedTransfer& ranked = by_rank_[rank];
      return QueueTop{ranked.transfer, top.ready_cycle(), ranked.data_ready()};
    }
    ++refreshes_;
    const std::size_t size = ready_.size();
    if (size < rebuild_threshold || static_cast<std::size_t>(std::bit_width(size) - 1) * refreshes_ < size) {
      top = fresh;
      sift_down(ready_, 0);
    } else {
      refresh_queue(ready);
      build_heap(ready_);
    }
    return std::nullopt;
  }

  // Takes the top entry out; its group's next transfer takes its place.
  void take_top(std::uint32_t ready_cycle) {
    const QueueEntry top = ready_.front();
    pop_top(ready_);
    // A seeded top was its group's best waiting entry.
    if (const RankedTransfer& ranked = by_rank_[top.rank()]; ranked.followed) {
      QueueEntry entry = grouped_[ranked.link + 1];
      entry.set_ready_cycle(ready_cycle);
      push(ready_, entry);
    }
  }

  // Records a placement, after which the tiles are ready as `ready` says:
  // lowers the tile loads and releases the successors.
  void placed(std::uint32_t transfer, std::uint32_t completion, std::span<const TileReady> ready) {
    refreshes_ = 0;
    if (track_load_) {
      lower_tile_loads(transfer, ready);
    }
    // A successor is never seeded, so its link is its data readiness.
    for (const std::uint32_t successor : graph_.successors(transfer)) {
      const std::uint32_t rank = rank_[successor];
      by_rank_[rank].link = std::max(by_rank_[rank].link, completion);
      if (occurrences_) {
        with_kept_figures([&](auto& kept) { kept[rank].ready_cycle = std::max(kept[rank].ready_cycle, completion); });
      }
    }
    graph_.release(transfer, [&](std::uint32_t successor) {
      push(ready_, make_entry(successor, by_rank_[rank_[successor]].data_ready()));
    });
  }

 private:
  // Lowers the loads of a placed transfer's tiles and, with the occurrences
  // indexed, passes the placement on to the transfers on those tiles. Out of
  // line: inlined into the run, the walks changed how the heap's loops there
  // were compiled, and a fanin phase without occurrences took 3% more
  // instructions in the queue.
  [[gnu::noinline]] void lower_tile_loads(std::uint32_t transfer, std::span<const TileReady> ready) {
    switch (figure_source()) {
      case FigureSource::kept_compact:
        lower_tile_loads<CompactFigures>(transfer, ready);
        return;
      case FigureSource::kept_wide:
        lower_tile_loads<WideFigures>(transfer, ready);
        return;
      case FigureSource::tiles_and_loads:
      case FigureSource::tiles:
        lower_tile_loads<void>(transfer, ready);
        return;
    }
  }

  // The same with the kept figures in the given form, or none kept (void).
  template <class Figures>
  void lower_tile_loads(std::uint32_t transfer, std::span<const TileReady> ready) {
    constexpr bool keep_figures = !std::is_void_v<Figures>;
    const std::uint32_t rank = rank_[transfer];
    if constexpr (keep_figures) {
      occurrences_->drop(tiles_of(by_rank_[rank]), by_rank_[rank].send_tiles(), tile_begin_[transfer]);
    }
    const std::uint32_t items = transfer_work(transfers_[transfer]);
    for (const std::uint16_t tile : tiles_of(by_rank_[rank])) {
      const std::uint64_t lowered = tile_load_[tile] > items ? tile_load_[tile] - items : 0;
      if constexpr (keep_figures) {
        update_occurrences<Figures>(tile, tile_load_[tile] - lowered, ready);
      }
      tile_load_[tile] = lowered;
    }
  }

  static void push(std::vector<QueueEntry>& heap, const QueueEntry& entry) {
    heap.push_back(entry);
    sift_up(heap.data(), heap.size() - 1, 0, entry);
  }

  // Groups the transfers without predecessors by their endpoints and sorts
  // each group's entries best first.
  void group_seeded_transfers() {
    // Transfers share a group when their tile lists (send side first) and
    // the number of send tiles agree; groups are numbered by first seeding.
    const auto endpoints_hash = [this](std::uint32_t rank) {
      return tile_list_hash(tiles_of(by_rank_[rank])) + by_rank_[rank].send_tiles();
    };
    const auto same_endpoints = [this](std::uint32_t a, std::uint32_t b) {
      return by_rank_[a].paired == by_rank_[b].paired &&
             std::ranges::equal(tiles_of(by_rank_[a]), tiles_of(by_rank_[b]));
    };
    // Each group's first rank and number, in a flat table with open
    // addressing: at most half full, and no allocation per group.
    constexpr std::uint32_t no_rank = 0xFFFFFFFF;  // an empty slot
    struct GroupSlot {
      std::uint32_t first_rank = no_rank;
      std::uint32_t group = 0;
    };
    std::vector<GroupSlot> numbers(std::bit_ceil(2 * transfers_.size() + 2));
    const std::size_t last_slot = numbers.size() - 1;
    std::vector<std::uint32_t> seeded;
    std::vector<std::uint32_t> group_of(transfers_.size());
    std::uint32_t group_count = 0;
    for (std::uint32_t i = 0; i < transfers_.size(); ++i) {
      if (graph_.in_degree(i) != 0) {
        continue;
      }
      const std::uint32_t rank = rank_[i];
      std::size_t slot = endpoints_hash(rank) & last_slot;
      while (numbers[slot].first_rank != no_rank && !same_endpoints(numbers[slot].first_rank, rank)) {
        slot = (slot + 1) & last_slot;
      }
      if (numbers[slot].first_rank == no_rank) {
        numbers[slot] = {rank, group_count++};
      }
      group_of[i] = numbers[slot].group;
      seeded.push_back(i);
    }
    // A group's entries never change while they wait, so its members leave
    // it in the order of their entries: each group is a range of one list,
    // sorted best first, instead of a heap of its own.
    group_starts_.assign(std::size_t{group_count} + 1, 0);
    for (const std::uint32_t i : seeded) {
      ++group_starts_[group_of[i] + 1];
    }
    std::partial_sum(group_starts_.begin(), group_starts_.end(), group_starts_.begin());
    std::vector<std::uint32_t> ends(group_starts_.begin(), group_starts_.end() - 1);
    grouped_.resize(seeded.size(), QueueEntry(0, 0, 0));
    for (const std::uint32_t i : seeded) {
      grouped_[ends[group_of[i]]++] = make_entry(i, 0);
    }
    for (std::uint32_t group = 0; group < group_count; ++group) {
      const auto begin = grouped_.begin() + group_starts_[group];
      const auto end = grouped_.begin() + group_starts_[group + 1];
      std::sort(begin, end, [](const QueueEntry& a, const QueueEntry& b) { return b < a; });
      for (auto entry = begin; entry != end; ++entry) {
        RankedTransfer& ranked = by_rank_[entry->rank()];
        ranked.seeded = 1;
        ranked.followed = entry + 1 != end ? 1 : 0;
        ranked.link = static_cast<std::uint32_t>(entry - grouped_.begin());
      }
    }
  }

  // Fills the queue with each group's best entry.
  void queue_group_heads() {
    ready_.clear();
    for (std::size_t group = 0; group + 1 < group_starts_.size(); ++group) {
      ready_.push_back(grouped_[group_starts_[group]]);
    }
    build_heap(ready_);
  }

  // Back to the state before the first placement: the tile loads, the
  // dependency graph's in-degrees, every rank's state and the occurrences.
  void reset_placements() {
    if (track_load_) {
      tile_load_ = initial_tile_load_;
    }
    graph_ = order::TransferGraph(*dependencies_, transfers_.size());
    // A released transfer's link is its readiness; a seeded one's is its
    // place in its group, which a second seeding keeps.
    for (RankedTransfer& ranked : by_rank_) {
      if (!ranked.seeded) {
        ranked.link = 0;
      }
    }
    index_occurrences();
    refreshes_ = 0;
  }

  // Indexes the tile occurrences, when that pays, and sums every transfer's
  // pressure from the tile loads.
  void index_occurrences() {
    if (!index_occurrences_) {
      return;
    }
    occurrences_.emplace(static_cast<std::uint16_t>(tile_load_.size()), tiles_, tile_begin_, by_rank_, rank_);
    with_kept_figures([&](auto& kept) {
      using Pressure = decltype(kept.front().pressure);
      kept.assign(transfers_.size(), {});
      for (std::uint32_t rank = 0; rank < by_rank_.size(); ++rank) {
        kept[rank].pressure = static_cast<Pressure>(summed_pressure(by_rank_[rank]));
      }
    });
  }

  // Whether every transfer's pressure, as the tile loads are now (before
  // any placement: they only fall), fits the compact figures.
  [[nodiscard]] bool pressures_fit_32_bits() const {
    return std::ranges::all_of(by_rank_, [this](const RankedTransfer& ranked) {
      return summed_pressure(ranked) <= std::numeric_limits<std::uint32_t>::max();
    });
  }

  // Calls act(figures) on the kept figures of every rank, in the form this
  // queue keeps them in.
  template <class Act>
  void with_kept_figures(Act&& act) {
    if (compact_figures_) {
      act(compact_figures_by_rank_);
    } else {
      act(wide_figures_by_rank_);
    }
  }
  template <class Act>
  void with_kept_figures(Act&& act) const {
    if (compact_figures_) {
      act(compact_figures_by_rank_);
    } else {
      act(wide_figures_by_rank_);
    }
  }

  template <class Figures>
  [[nodiscard]] std::vector<Figures>& kept_figures() {
    if constexpr (std::is_same_v<Figures, CompactFigures>) {
      return compact_figures_by_rank_;
    } else {
      return wide_figures_by_rank_;
    }
  }

  // The transfer's tiles as for_each_endpoint_tile visits them: the send side (source,
  // partner) first, then the destinations.
  [[nodiscard]] std::span<const std::uint16_t> tiles_of(const RankedTransfer& ranked) const {
    return {first_tile(ranked), ranked.tile_count};
  }

  // Where the transfer's tiles are: in its record, or in the flat list.
  [[nodiscard]] const std::uint16_t* first_tile(const RankedTransfer& ranked) const {
    return ranked.tiles_inline() ? ranked.tiles.data() : tiles_.data() + ranked.tiles_begin();
  }

  [[nodiscard]] std::uint64_t summed_pressure(const RankedTransfer& ranked) const {
    std::uint64_t sum = 0;
    for (const std::uint16_t tile : tiles_of(ranked)) {
      sum += tile_load_[tile];
    }
    return sum;
  }

  [[nodiscard]] std::uint64_t pressure_of_rank(std::uint32_t rank) const {
    if (!occurrences_) {
      return summed_pressure(by_rank_[rank]);
    }
    std::uint64_t pressure = 0;
    with_kept_figures([&](const auto& kept) { pressure = kept[rank].pressure; });
    return pressure;
  }

  // The latest readiness among the transfer's tiles. The send side is the
  // source and at most a partner, so it is read without a loop.
  [[nodiscard]] std::uint32_t tile_cycle(const RankedTransfer& ranked, std::span<const TileReady> ready) const {
    const std::uint16_t* tile = first_tile(ranked);
    const std::uint16_t* const end = tile + ranked.tile_count;
    std::uint32_t cycle = ready[*tile++].send_ready;
    if (ranked.paired) {
      cycle = std::max(cycle, ready[*tile++].send_ready);
    }
    for (; tile != end; ++tile) {
      cycle = std::max(cycle, ready[*tile].receive_ready);
    }
    return cycle;
  }

  // The transfer's summed tile loads and latest tile readiness (as
  // summed_pressure and tile_cycle give them) in one pass over its tiles.
  struct TileFigures {
    std::uint64_t pressure = 0;
    std::uint32_t cycle = 0;
  };
  [[nodiscard]] TileFigures tile_figures(const RankedTransfer& ranked, std::span<const TileReady> ready) const {
    const std::uint16_t* tile = first_tile(ranked);
    const std::uint16_t* const end = tile + ranked.tile_count;
    std::uint64_t pressure = tile_load_[*tile];
    std::uint32_t cycle = ready[*tile++].send_ready;
    if (ranked.paired) {
      pressure += tile_load_[*tile];
      cycle = std::max(cycle, ready[*tile++].send_ready);
    }
    for (; tile != end; ++tile) {
      pressure += tile_load_[*tile];
      cycle = std::max(cycle, ready[*tile].receive_ready);
    }
    return {pressure, cycle};
  }

  [[nodiscard]] QueueEntry make_entry(std::uint32_t i, std::uint32_t ready_cycle) const {
    return {pressure_of_rank(rank_[i]), ready_cycle, rank_[i]};
  }

  // Where a refresh finds an entry's figures: kept up to date by the
  // placements (the occurrences indexed), or read from its tiles, with or
  // without their loads.
  enum class FigureSource : std::uint8_t { kept_compact, kept_wide, tiles_and_loads, tiles };

  [[nodiscard]] FigureSource figure_source() const {
    if (occurrences_) {
      return compact_figures_ ? FigureSource::kept_compact : FigureSource::kept_wide;
    }
    return track_load_ ? FigureSource::tiles_and_loads : FigureSource::tiles;
  }

  // The entry with its ready cycle and pressure as they are now. With the
  // occurrences indexed both are kept up to date by the placements, so this
  // reads one record instead of the transfer's tiles.
  [[nodiscard]] QueueEntry refresh(const QueueEntry& entry, std::span<const TileReady> ready) const {
    switch (figure_source()) {
      case FigureSource::kept_compact:
        return refresh<FigureSource::kept_compact>(entry, ready);
      case FigureSource::kept_wide:
        return refresh<FigureSource::kept_wide>(entry, ready);
      case FigureSource::tiles_and_loads:
        return refresh<FigureSource::tiles_and_loads>(entry, ready);
      case FigureSource::tiles:
        break;
    }
    return refresh<FigureSource::tiles>(entry, ready);
  }

  template <FigureSource source>
  [[nodiscard]] QueueEntry refresh(const QueueEntry& entry, std::span<const TileReady> ready) const {
    const std::uint32_t rank = entry.rank();
    if constexpr (source == FigureSource::kept_compact) {
      const CompactFigures& kept = compact_figures_by_rank_[rank];
      return {kept.pressure, kept.ready_cycle, rank};
    } else if constexpr (source == FigureSource::kept_wide) {
      const WideFigures& kept = wide_figures_by_rank_[rank];
      return {kept.pressure, kept.ready_cycle, rank};
    } else if constexpr (source == FigureSource::tiles_and_loads) {
      const RankedTransfer& ranked = by_rank_[rank];
      const TileFigures figures = tile_figures(ranked, ready);
      return {figures.pressure, std::max(ranked.data_ready(), figures.cycle), rank};
    } else {
      const RankedTransfer& ranked = by_rank_[rank];
      return {entry.pressure(), std::max(ranked.data_ready(), tile_cycle(ranked, ready)), rank};
    }
  }

  // Refreshes every entry of the queue, choosing where the figures are once
  // rather than for each entry.
  void refresh_queue(std::span<const TileReady> ready) {
    switch (figure_source()) {
      case FigureSource::kept_compact:
        refresh_queue<FigureSource::kept_compact>(ready);
        return;
      case FigureSource::kept_wide:
        refresh_queue<FigureSource::kept_wide>(ready);
        return;
      case FigureSource::tiles_and_loads:
        refresh_queue<FigureSource::tiles_and_loads>(ready);
        return;
      case FigureSource::tiles:
        refresh_queue<FigureSource::tiles>(ready);
        return;
    }
  }

  template <FigureSource source>
  void refresh_queue(std::span<const TileReady> ready) {
    for (QueueEntry& entry : ready_) {
      entry = refresh<source>(entry, ready);
    }
  }

  // Passes one endpoint of a placement on to every unplaced transfer on the
  // tile: its load dropped by `drop`, and its readiness may have changed.
  template <class Figures>
  void update_occurrences(std::uint16_t tile, std::uint64_t drop, std::span<const TileReady> ready) {
    TileReady& seen = seen_ready_[tile];
    update_occurrences<Figures>(tile, true, drop, ready[tile].send_ready, seen.send_ready, ready);
    update_occurrences<Figures>(tile, false, drop, ready[tile].receive_ready, seen.receive_ready, ready);
    seen = ready[tile];
  }

  // The same for one side of the tile, whose readiness went from `before` to
  // `now`. Readiness mostly grows or stays, which can only raise a
  // transfer's ready cycle (to at most `now`); when it fell (a placement into
  // an earlier gap), each transfer's cycle is taken again from its data
  // readiness and all its tiles. The drop is at most the tile's load, which
  // is at most any pressure on the tile, so it fits the figures' form.
  template <class Figures>
  void update_occurrences(std::uint16_t tile, bool send, std::uint64_t drop, std::uint32_t now, std::uint32_t before,
                          std::span<const TileReady> ready) {
    using Pressure = decltype(Figures::pressure);
    std::vector<Figures>& kept = kept_figures<Figures>();
    const auto lowered = static_cast<Pressure>(drop);
    if (now >= before) {
      occurrences_->walk(tile, send, [&](std::uint32_t rank) {
        Figures& figures = kept[rank];
        figures.pressure -= lowered;
        figures.ready_cycle = std::max(figures.ready_cycle, now);
      });
      return;
    }
    occurrences_->walk(tile, send, [&](std::uint32_t rank) {
      Figures& figures = kept[rank];
      const RankedTransfer& ranked = by_rank_[rank];
      figures.pressure -= lowered;
      figures.ready_cycle = std::max(ranked.data_ready(), tile_cycle(ranked, ready));
    });
  }

  // Whether indexing the tile occurrences pays. A refresh without them
  // reads every tile of the entry's transfer from small per-tile arrays that
  // stay in the cache: for transfers of a few tiles each that is cheaper
  // than the placements' walks, which touch the record of every unplaced
  // transfer on the placed tiles, mostly a cache miss each (without the
  // index: mixed 16,000 7% fewer first-level misses, paired and matmul
  // 16,000 2% and 1% fewer instructions; broadcast 8,000, 17 tiles a
  // transfer, 17% more). With wide multicasts the walks pay while tiles are
  // shared by a moderate number of transfers; with a tile in thousands of
  // them (one tile streaming to another) each placement would walk thousands
  // of occurrences.
  [[nodiscard]] bool occurrences_pay(std::uint16_t tile_count) const {
    constexpr std::uint64_t most_tiles_per_transfer_read = 8;
    constexpr std::uint64_t most_occurrences_per_tile = 1024;
    if (tiles_.size() <= most_tiles_per_transfer_read * transfers_.size()) {
      return false;
    }
    std::vector<std::uint64_t> counts(tile_count, 0);
    for (const std::uint16_t tile : tiles_) {
      ++counts[tile];
    }
    std::uint64_t walked = 0;
    for (const std::uint64_t count : counts) {
      walked += count * count;
    }
    return walked <= most_occurrences_per_tile * tiles_.size();
  }

  // Ranks the transfers by the priority fields that never change: more
  // destinations, more items, the smaller source tile, the smaller index.
  // Each transfer's fields are packed into one 128-bit key whose unsigned
  // order is that priority (destination counts stay far below 2^48), so the
  // sort moves and compares keys instead of indices into records. Keys are
  // distinct, so any sort gives the order that comparing ReadyTransfer
  // records would. Sets rank_ and returns the transfers in rank order.
  [[nodiscard]] std::vector<std::uint32_t> rank_transfers() {
    __extension__ using Key = unsigned __int128;
    std::vector<Key> keys;
    keys.reserve(transfers_.size());
    for (std::uint32_t i = 0; i < transfers_.size(); ++i) {
      const PendingTransfer& t = transfers_[i];
      keys.push_back((Key{t.destinations.size()} << 80) | (Key{transfer_work(t)} << 48) |
                     (Key{static_cast<std::uint16_t>(~t.source)} << 32) | Key{~i});
    }
    std::sort(keys.begin(), keys.end(), std::greater<>());
    std::vector<std::uint32_t> transfer_of_rank(transfers_.size());
    rank_.resize(transfers_.size());
    for (std::uint32_t rank = 0; rank < keys.size(); ++rank) {
      const auto transfer = ~static_cast<std::uint32_t>(keys[rank]);
      transfer_of_rank[rank] = transfer;
      rank_[transfer] = rank;
    }
    return transfer_of_rank;
  }

  std::vector<std::uint64_t> tile_load_;
  // Every transfer's tiles in one flat list (transfer i's from tile_begin_[i]
  // to tile_begin_[i + 1]). Queue refreshes read the tiles of every waiting
  // entry; this keeps them contiguous rather than behind each transfer's own
  // record and lists.
  std::vector<std::uint16_t> tiles_;
  std::vector<std::uint32_t> tile_begin_;
  order::TransferGraph graph_;
  // Per rank, its transfer, its tiles and its readiness or group place, and
  // what changes about it with the occurrences indexed, in one form of two.
  std::vector<RankedTransfer> by_rank_;
  std::vector<CompactFigures> compact_figures_by_rank_;
  std::vector<WideFigures> wide_figures_by_rank_;
  // When the placements keep every transfer's pressure and tile cycle up to
  // date: the tile occurrences they walk, and each tile's readiness as last
  // passed on.
  std::optional<TileOccurrences> occurrences_;
  std::vector<TileReady> seen_ready_;
  // Per transfer its rank.
  std::vector<std::uint32_t> rank_;
  std::vector<QueueEntry> ready_;
  // The seeded transfers with identical endpoints: each group's entries,
  // best first, from group_starts_[group] to group_starts_[group + 1] in
  // grouped_. A taken entry's successor in its group is the next one.
  std::vector<QueueEntry> grouped_;
  std::vector<std::uint32_t> group_starts_;
  std::span<const PendingTransfer> transfers_;
  // What a second seeding starts from again: the dependencies, and the tile
  // loads before any placement (kept only when placements lower them).
  const MemoryDependencies* dependencies_;
  std::vector<std::uint64_t> initial_tile_load_;
  std::size_t refreshes_ = 0;
  bool track_load_ = false;
  bool index_occurrences_ = false;
  bool compact_figures_ = false;
  bool seeded_ = false;
};

}  // namespace

class GreedyQueue::Scheduler : public TransferScheduler {
 public:
  using TransferScheduler::TransferScheduler;
};

GreedyQueue::GreedyQueue(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                         const MemoryDependencies& dependencies)
    : scheduler_(std::make_unique<Scheduler>(transfers, tile_count, dependencies)) {}

GreedyQueue::GreedyQueue(GreedyQueue&&) noexcept = default;
GreedyQueue& GreedyQueue::operator=(GreedyQueue&&) noexcept = default;
GreedyQueue::~GreedyQueue() = default;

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
  MemoryDependencies computed;
  GreedyQueue queue(transfers, tile_count,
                    known_or_computed_dependencies(dependencies, transfers, tile_count, computed));
  return materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, incremental_alignment, queue);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool incremental_alignment, GreedyQueue& queue) {
  MaterializedSchedule schedule(tile_count, transfers);
  TransferScheduler& scheduler = *queue.scheduler_;
  std::vector<TileLastTransfers> last_transfers(tile_count);
  scheduler.seed(schedule.tile_ready);
  while (!scheduler.empty()) {
    const auto top = scheduler.current_top(schedule.tile_ready);
    if (!top) {
      continue;
    }
    scheduler.take_top(top->ready_cycle);
    IPU_TRY_ASSIGN(const std::uint32_t completion,
                   schedule.append(topology, transfers, receive, top->transfer, top->data_ready, incremental_alignment,
                                   last_transfers));
    scheduler.placed(top->transfer, completion, schedule.tile_ready);
  }
  schedule.horizon_cycles = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace ipu_codegen::exchange
