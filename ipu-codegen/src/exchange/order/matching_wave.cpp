#include "ipu_codegen/exchange/order/matching_wave.hpp"

#include <algorithm>
#include <compare>
#include <functional>
#include <iterator>
#include <limits>
#include <ranges>
#include <tuple>
#include <utility>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/order/transfer_graph.hpp"
#include "ipu_exchange/saturating.hpp"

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

using ipu_exchange::saturating_sub;

__extension__ using PackedKey = unsigned __int128;

// Builds the waves one after the other. All keys are read on the fly from the
// flat per-transfer and per-tile tables below, so sorting never follows a
// transfer's own lists.
//
// A wave's matching only ever takes the most urgent ready transfer of each
// (sending tile, receiving tile) pair: its other transfers reach the same
// receiver and so can neither reach a free receiver nor extend a path that the
// first one could not. The builder therefore keeps the ready transfers of each
// pair in a heap, ordered by their static key (position, work descending,
// index) which is the urgency order inside one pair, and lists only the heads.
//
// A wave should cost what it places, not what is ready: a gather into one
// tile places one transfer per wave while every other tile waits to send. The
// sending tiles with ready transfers are therefore kept sorted as the waves
// go, each re-filed only when one of its transfers is placed or released, and
// the matching's first round (a greedy pass in that order, since from an empty
// matching no path can go through a matched tile) lists the senders' heads
// one sender at a time and stops as soon as every receiver with a ready
// transfer is taken: no augmenting path can end anywhere then. Only a wave
// that the first round leaves unsaturated runs the later rounds, on the lists
// the first round made.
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
        filed_sizes_(tile_count, 0),
        receiver_ready_pairs_(tile_count, 0),
        sender_keys_(tile_count),
        listed_(tile_count, false),
        noted_(tile_count, false),
        receiver_taken_(tile_count, false),
        matching_(tile_count) {
    form_pairs();
    for (std::uint32_t transfer = 0; transfer < transfers.size(); ++transfer) {
      send_work_[sources_[transfer]] += work_[transfer];
      receive_work_[destinations_[transfer]] += work_[transfer];
      if (graph_.in_degree(transfer) == 0) {
        make_ready(transfer);
      }
    }
    for (std::uint16_t tile = 0; tile < tile_count_; ++tile) {
      note(tile);
    }
    refile();
    lists_.offsets.assign(std::size_t{tile_count_} + 1, 0);
    order_.reserve(transfers.size());
  }

  std::optional<std::vector<std::uint32_t>> build() {
    while (order_.size() < sources_.size()) {
      match_wave();
      if (wave_.empty()) {
        return std::nullopt;
      }
      place();
    }
    return std::move(order_);
  }

 private:
  // The ready transfers of one (sending tile, receiving tile) pair: a heap
  // whose front is the pair's most urgent ready transfer, in
  // pair_ready_[ready_begin, ready_begin + ready_size), with room for every
  // transfer of the pair, since each is made ready once.
  struct TilePair {
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    std::uint32_t ready_begin = 0;
    std::uint32_t ready_size = 0;
  };

  // A sending tile's place in the wave order: ascending by the smallest
  // position among its ready transfers, then remaining send work descending,
  // then tile. Packed into one word whose unsigned order is that order, since
  // the senders are sorted and searched after every wave: the position in its
  // top 48 bits (a position of 2^48 - 1 or more would take an order of a
  // petabyte, so only the absent position is clipped there), the complemented
  // send work below it, and the tile at the bottom.
  struct SenderKey {
    PackedKey word = 0;

    static SenderKey of(std::uint64_t position, std::uint64_t send_work, std::uint16_t tile) {
      constexpr std::uint64_t last_position = (std::uint64_t{1} << 48) - 1;
      return {PackedKey{std::min(position, last_position)} << 80 | PackedKey{~send_work} << 16 | tile};
    }
    [[nodiscard]] std::uint16_t tile() const { return static_cast<std::uint16_t>(word); }
    // The senders are kept in descending order (std::greater).
    friend bool operator>(const SenderKey& a, const SenderKey& b) { return a.word > b.word; }
  };

  // Up to this many tiles re-filed after a wave move one by one in the sorted
  // senders; more are sorted among themselves and merged in one pass.
  static constexpr std::size_t few_refiled = 8;

  // Numbers the tile pairs in order of first appearance and gives each its
  // room for ready transfers. The transfers are walked sender by sender (a
  // counting sort by source, indices ascending), so a receiving tile's latest
  // sender tells whether the pair exists already, and which transfer opened
  // it; a pair is numbered at that first transfer.
  void form_pairs() {
    const auto count = static_cast<std::uint32_t>(sources_.size());
    std::vector<std::uint32_t> source_begin(std::size_t{tile_count_} + 1, 0);
    for (const std::uint16_t source : sources_) {
      ++source_begin[std::size_t{source} + 1];
    }
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
      source_begin[tile + 1] += source_begin[tile];
    }
    std::vector<std::uint32_t> by_source(count);
    std::vector<std::uint32_t> next(source_begin.begin(), source_begin.end() - 1);
    for (std::uint32_t transfer = 0; transfer < count; ++transfer) {
      by_source[next[sources_[transfer]]++] = transfer;
    }
    constexpr std::uint32_t no_sender = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> latest_sender(tile_count_, no_sender);
    std::vector<std::uint32_t> latest_opening(tile_count_, 0);
    std::vector<std::uint32_t> opening(count);
    for (std::uint32_t source = 0; source < tile_count_; ++source) {
      for (std::uint32_t at = source_begin[source]; at < source_begin[source + 1]; ++at) {
        const std::uint32_t transfer = by_source[at];
        const std::uint16_t destination = destinations_[transfer];
        if (latest_sender[destination] != source) {
          latest_sender[destination] = source;
          latest_opening[destination] = transfer;
        }
        opening[transfer] = latest_opening[destination];
      }
    }
    for (std::uint32_t transfer = 0; transfer < count; ++transfer) {
      if (opening[transfer] == transfer) {
        pair_of_[transfer] = static_cast<std::uint32_t>(pairs_.size());
        pairs_.push_back({sources_[transfer], destinations_[transfer], 0, 0});
      } else {
        pair_of_[transfer] = pair_of_[opening[transfer]];
      }
      ++pairs_[pair_of_[transfer]].ready_size;
    }
    std::uint32_t begin = 0;
    for (TilePair& pair : pairs_) {
      pair.ready_begin = begin;
      begin += std::exchange(pair.ready_size, 0);
    }
    pair_ready_.resize(begin);
    // Room for every pair of a sending tile among its filed pairs.
    filed_begins_.assign(std::size_t{tile_count_} + 1, 0);
    for (const TilePair& pair : pairs_) {
      ++filed_begins_[std::size_t{pair.source} + 1];
    }
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
      filed_begins_[tile + 1] += filed_begins_[tile];
    }
    filed_pairs_.resize(pairs_.size());
  }

  // The pairs with ready transfers of a sending tile, sorted by their heads'
  // positions.
  [[nodiscard]] std::span<const std::uint32_t> sender_pairs(std::uint16_t tile) const {
    return std::span(filed_pairs_).subspan(filed_begins_[tile], filed_sizes_[tile]);
  }

  [[nodiscard]] std::uint32_t head(const TilePair& pair) const { return pair_ready_[pair.ready_begin]; }

  // The comparisons below start with the position, which differs between
  // two transfers unless the current order lacks both: the later fields are
  // read only then.

  // The order inside one pair, whose transfers share the receive work of
  // their destination: position, then work descending, then index. As a heap
  // comparison it puts the most urgent transfer at the front.
  [[nodiscard]] bool less_urgent(std::uint32_t a, std::uint32_t b) const {
    if (positions_[a] != positions_[b]) {
      return positions_[b] < positions_[a];
    }
    return std::tuple(work_[a], b) < std::tuple(work_[b], a);
  }

  // The order of one sending tile's ready list: position, then remaining
  // receive work of the destination descending, then work descending, then
  // index.
  [[nodiscard]] bool more_urgent(std::uint32_t a, std::uint32_t b) const {
    if (positions_[a] != positions_[b]) {
      return positions_[a] < positions_[b];
    }
    return std::tuple(receive_work_[destinations_[b]], work_[b], a) <
           std::tuple(receive_work_[destinations_[a]], work_[a], b);
  }

  void make_ready(std::uint32_t transfer) {
    const std::uint32_t number = pair_of_[transfer];
    TilePair& pair = pairs_[number];
    const bool opens = pair.ready_size == 0;
    if (opens) {
      ++receiver_ready_pairs_[pair.destination];
      ready_receivers_ += receiver_ready_pairs_[pair.destination] == 1 ? 1 : 0;
    }
    const auto ready = pair_ready_.begin() + pair.ready_begin;
    ready[pair.ready_size++] = transfer;
    std::push_heap(ready, ready + pair.ready_size, [this](auto a, auto b) { return less_urgent(a, b); });
    if (opens) {
      file_pair(number);
    } else if (head(pair) == transfer) {
      unfile_pair(number);
      file_pair(number);
    }
  }

  // Takes a placed transfer, always the head of its pair, out of the ready set.
  void take(std::uint32_t transfer) {
    const std::uint32_t number = pair_of_[transfer];
    TilePair& pair = pairs_[number];
    const auto ready = pair_ready_.begin() + pair.ready_begin;
    std::pop_heap(ready, ready + pair.ready_size--, [this](auto a, auto b) { return less_urgent(a, b); });
    unfile_pair(number);
    if (pair.ready_size == 0) {
      --receiver_ready_pairs_[pair.destination];
      ready_receivers_ -= receiver_ready_pairs_[pair.destination] == 0 ? 1 : 0;
    } else {
      file_pair(number);
    }
  }

  // The position of the pair's head: the sending tile's pairs stay sorted by
  // it, so that listing a sender's heads needs no sort.
  [[nodiscard]] std::uint64_t head_position(std::uint32_t number) const { return positions_[head(pairs_[number])]; }

  // Files the pair, which has ready transfers, among its sender's pairs after
  // every pair whose head comes no later.
  void file_pair(std::uint32_t number) {
    const std::uint16_t source = pairs_[number].source;
    const auto begin = filed_pairs_.begin() + filed_begins_[source];
    const auto end = begin + filed_sizes_[source]++;
    const std::uint64_t position = head_position(number);
    const auto at = std::ranges::upper_bound(begin, end, position, std::less{},
                                             [this](std::uint32_t other) { return head_position(other); });
    std::copy_backward(at, end, end + 1);
    *at = number;
  }

  void unfile_pair(std::uint32_t number) {
    const std::uint16_t source = pairs_[number].source;
    const auto begin = filed_pairs_.begin() + filed_begins_[source];
    const auto end = begin + filed_sizes_[source]--;
    const auto at = std::find(begin, end, number);
    std::copy(at + 1, end, at);
  }

  // Notes a tile whose ready transfers or send work are about to change, so
  // that refile() moves it to its new place in the sender order.
  void note(std::uint16_t tile) {
    if (!noted_[tile]) {
      noted_[tile] = true;
      noted_tiles_.push_back(tile);
    }
  }

  // The noted tile's key as it stands; nothing when it has no ready transfer.
  [[nodiscard]] std::optional<SenderKey> current_key(std::uint16_t tile) const {
    if (filed_sizes_[tile] == 0) {
      return std::nullopt;
    }
    return SenderKey::of(head_position(sender_pairs(tile).front()), send_work_[tile], tile);
  }

  // Moves every noted tile to its current place in the sorted senders (or
  // out of them): one by one when they are few, else by one merge.
  void refile() {
    const bool few = noted_tiles_.size() <= few_refiled;
    if (few) {
      for (const std::uint16_t tile : noted_tiles_) {
        if (listed_[tile]) {
          senders_.erase(std::ranges::lower_bound(senders_, sender_keys_[tile], std::greater{}));
        }
      }
    } else {
      std::erase_if(senders_, [this](const SenderKey& key) { return noted_[key.tile()]; });
    }
    refiled_.clear();
    for (const std::uint16_t tile : noted_tiles_) {
      noted_[tile] = false;
      const std::optional<SenderKey> key = current_key(tile);
      listed_[tile] = key.has_value();
      if (key) {
        sender_keys_[tile] = *key;
        refiled_.push_back(*key);
      }
    }
    noted_tiles_.clear();
    if (few) {
      for (const SenderKey& key : refiled_) {
        senders_.insert(std::ranges::lower_bound(senders_, key, std::greater{}), key);
      }
      return;
    }
    std::ranges::sort(refiled_, std::greater{});
    merged_.clear();
    std::ranges::merge(senders_, refiled_, std::back_inserter(merged_), std::greater{});
    std::swap(senders_, merged_);
  }

  // Lists the sending tile's pair heads in ready-list order (the order the
  // whole ready list of the tile would have, restricted to the first transfer
  // to each receiver) and returns the first whose receiver no sender has
  // taken yet.
  std::optional<std::uint32_t> list_first_to_free_receiver(std::uint16_t sender) {
    const auto begin = static_cast<std::uint32_t>(lists_.transfers.size());
    for (const std::uint32_t number : sender_pairs(sender)) {
      lists_.transfers.push_back(head(pairs_[number]));
    }
    // The heads come sorted by position, which decides every comparison
    // but those among transfers the current order lacks: they share the
    // last position and are sorted among themselves.
    auto absent = lists_.transfers.end();
    while (absent != lists_.transfers.begin() + begin && positions_[*(absent - 1)] == absent_position) {
      --absent;
    }
    std::sort(absent, lists_.transfers.end(), [this](std::uint32_t a, std::uint32_t b) { return more_urgent(a, b); });
    listed_ranges_.push_back({sender, begin});
    for (auto transfer = lists_.transfers.begin() + begin; transfer != lists_.transfers.end(); ++transfer) {
      if (!receiver_taken_[destinations_[*transfer]]) {
        return *transfer;
      }
    }
    return std::nullopt;
  }

  // The wave's maximum matching into wave_, ascending by (position, work
  // descending, source tile, destination tile, index).
  void match_wave() {
    wave_.clear();
    visited_.clear();
    lists_.transfers.clear();
    listed_ranges_.clear();
    for (const SenderKey& key : std::views::reverse(senders_)) {
      if (wave_.size() == ready_receivers_) {
        break;
      }
      visited_.push_back(key.tile());
      if (const std::optional<std::uint32_t> transfer = list_first_to_free_receiver(key.tile())) {
        receiver_taken_[destinations_[*transfer]] = true;
        wave_.push_back(*transfer);
      }
    }
    for (const std::uint32_t transfer : wave_) {
      receiver_taken_[destinations_[transfer]] = false;
    }
    if (wave_.size() < ready_receivers_ && wave_.size() < visited_.size()) {
      augment_greedy_matching();
    }
    sort_wave();
  }

  // Sorts the wave ascending by (position, work descending, source tile,
  // destination tile, index). Transfers in the current order have distinct
  // positions, so when the order holds every transfer of the wave (and its
  // positions fit 32 bits) the position alone decides: the wave is sorted as
  // plain words of position and index, without a look-up per comparison.
  void sort_wave() {
    wave_keys_.clear();
    for (const std::uint32_t transfer : wave_) {
      const std::uint64_t position = positions_[transfer];
      if (position > std::numeric_limits<std::uint32_t>::max()) {
        sort_wave_by_key();
        return;
      }
      wave_keys_.push_back(position << 32 | transfer);
    }
    std::ranges::sort(wave_keys_);
    std::ranges::transform(wave_keys_, wave_.begin(),
                           [](std::uint64_t key) { return static_cast<std::uint32_t>(key); });
  }

  void sort_wave_by_key() {
    std::ranges::sort(wave_, [this](std::uint32_t a, std::uint32_t b) {
      if (positions_[a] != positions_[b]) {
        return positions_[a] < positions_[b];
      }
      return std::tuple(work_[b], sources_[a], destinations_[a], a) <
             std::tuple(work_[a], sources_[b], destinations_[b], b);
    });
  }

  // Lays the lists of every sending tile (all listed by the greedy round) out
  // in tile order, as the matching's later rounds read them.
  void lay_out_ready_lists() {
    WaveReadyLists& lists = later_lists_;
    lists.offsets.assign(std::size_t{tile_count_} + 1, 0);
    for (const auto& [tile, begin] : listed_ranges_) {
      lists.offsets[std::size_t{tile} + 1] = filed_sizes_[tile];
    }
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
      lists.offsets[tile + 1] += lists.offsets[tile];
    }
    lists.transfers.resize(lists_.transfers.size());
    for (const auto& [tile, begin] : listed_ranges_) {
      std::copy_n(lists_.transfers.begin() + begin, filed_sizes_[tile], lists.transfers.begin() + lists.offsets[tile]);
    }
  }

  // Breadth-first layering from the free sending tiles over matched
  // receivers. Returns whether a free receiver was reached.
  bool layer(const WaveReadyLists& lists, std::span<const std::uint16_t> senders, WaveMatching& matching) {
    std::vector<std::uint16_t>& queue = layer_queue_;
    queue.clear();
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

  // The later Hopcroft-Karp rounds over every sending tile (all visited by
  // the greedy round, in sorted order): layer, then augment from every free
  // sending tile in that order, until a round augments nothing. Replaces
  // wave_ with the maximum matching. The lists and the matching are kept
  // across waves: the matching is left empty again for the next wave, and
  // every layer the rounds read is set by layer() first.
  void augment_greedy_matching() {
    lay_out_ready_lists();
    const WaveReadyLists& lists = later_lists_;
    WaveMatching& matching = matching_;
    for (const std::uint32_t transfer : wave_) {
      matching.sender_transfer[sources_[transfer]] = transfer;
      matching.receiver_sender[destinations_[transfer]] = sources_[transfer];
    }
    while (layer(lists, visited_, matching)) {
      bool augmented = false;
      for (const std::uint16_t sender : visited_) {
        if (!matching.sender_transfer[sender] && augment_ready_matching(sender, lists, destinations_, matching)) {
          augmented = true;
        }
      }
      if (!augmented) {
        break;
      }
    }
    wave_.clear();
    for (const std::uint16_t sender : visited_) {
      if (matching.sender_transfer[sender]) {
        wave_.push_back(*matching.sender_transfer[sender]);
      }
      matching.sender_transfer[sender].reset();
    }
    // A receiver once matched stays matched, so the wave names every one.
    for (const std::uint32_t transfer : wave_) {
      matching.receiver_sender[destinations_[transfer]].reset();
    }
  }

  // Appends the wave to the order, releases its successors and re-files every
  // sending tile whose ready transfers or send work changed.
  void place() {
    released_.clear();
    for (const std::uint32_t transfer : wave_) {
      note(sources_[transfer]);
      take(transfer);
      order_.push_back(transfer);
      send_work_[sources_[transfer]] = saturating_sub(send_work_[sources_[transfer]], work_[transfer]);
      receive_work_[destinations_[transfer]] = saturating_sub(receive_work_[destinations_[transfer]], work_[transfer]);
      graph_.release(transfer, [&](std::uint32_t successor) { released_.push_back(successor); });
    }
    for (const std::uint32_t transfer : released_) {
      note(sources_[transfer]);
      make_ready(transfer);
    }
    refile();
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
  // The tile pair of every transfer, the pairs, per sending tile the pairs
  // that have ready transfers (sorted by their heads' positions: the tile's
  // filed_sizes_ entries from filed_pairs_[filed_begins_[tile]], with room
  // for all its pairs), and per receiving tile their number.
  std::vector<std::uint32_t> pair_of_;
  std::vector<TilePair> pairs_;
  std::vector<std::uint32_t> pair_ready_;
  std::vector<std::uint32_t> filed_begins_;
  std::vector<std::uint32_t> filed_sizes_;
  std::vector<std::uint32_t> filed_pairs_;
  std::vector<std::uint32_t> receiver_ready_pairs_;
  // Receiving tiles with at least one ready transfer.
  std::size_t ready_receivers_ = 0;
  // The sending tiles with ready transfers in reverse wave order, so that
  // the senders a gather takes one by one leave from the back; per tile its key
  // as filed there, whether it is filed, and whether it is noted for
  // re-filing; the noted tiles.
  std::vector<SenderKey> senders_;
  std::vector<SenderKey> sender_keys_;
  std::vector<bool> listed_;
  std::vector<bool> noted_;
  std::vector<std::uint16_t> noted_tiles_;
  // Per wave: receivers taken by the greedy round, the senders it visited,
  // their lists in visiting order (each sender's first list index), the
  // matched transfers; per placement: released transfers and re-filed keys.
  // Kept across waves so that no wave allocates.
  std::vector<bool> receiver_taken_;
  std::vector<std::uint16_t> visited_;
  WaveReadyLists lists_;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> listed_ranges_;
  std::vector<std::uint32_t> wave_;
  std::vector<std::uint64_t> wave_keys_;
  std::vector<std::uint32_t> released_;
  std::vector<SenderKey> refiled_;
  std::vector<SenderKey> merged_;
  std::vector<std::uint32_t> order_;
  // The later rounds' lists, matching and layering queue.
  WaveReadyLists later_lists_;
  WaveMatching matching_;
  std::vector<std::uint16_t> layer_queue_;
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
