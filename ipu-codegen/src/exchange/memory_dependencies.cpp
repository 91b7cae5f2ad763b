#include "ipu_codegen/exchange/memory_dependencies.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

namespace ipu_codegen::exchange {
namespace {

// One byte-range access of one transfer to one tile.
struct TransferAccess {
  std::uint32_t transfer = 0;
  bool write = false;
  std::uint64_t start = 0;
  // start + 4 * words in 64 bits, never saturated.
  std::uint64_t end = 0;
};

// The readers of all segments of a tile share one pool of list nodes, so a
// segment's reader list costs no allocation of its own. A list is kept
// newest first: its head is the most recently appended reader.
struct ReaderNode {
  std::uint32_t transfer = 0;
  std::optional<std::uint32_t> next;
};

// The state of one elementary byte segment of a tile.
struct AccessFrontier {
  std::optional<std::uint32_t> last_writer;
  std::optional<std::uint32_t> newest_reader;  // head node of the reader list
};

// The accesses of all tiles in one array, grouped by tile; within a tile in
// transfer order, a transfer's reads before its writes.
struct TileAccesses {
  std::vector<TransferAccess> accesses;
  std::vector<std::size_t> tile_begin;  // tile_count + 1 offsets into accesses
};

template <class Visit>
void for_each_access(std::span<const PendingTransfer> transfers, Visit&& visit) {
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const PendingTransfer& transfer = transfers[t];
    const auto index = static_cast<std::uint32_t>(t);
    const std::uint64_t length = 4 * std::uint64_t{transfer.words};
    for (const std::uint32_t address : transfer.source_addresses) {
      visit(transfer.source, TransferAccess{index, false, address, address + length});
    }
    for (const ExchangeScheduleDestination& destination : transfer.destinations) {
      visit(destination.tile, TransferAccess{index, true, destination.address, destination.address + length});
    }
  }
}

// A counting sort by tile keeps every tile's accesses in one allocation.
TileAccesses group_by_tile(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  TileAccesses grouped;
  grouped.tile_begin.assign(std::size_t{tile_count} + 1, 0);
  for_each_access(transfers, [&](std::uint16_t tile, const TransferAccess&) {
    assert(tile < tile_count);
    ++grouped.tile_begin[std::size_t{tile} + 1];
  });
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    grouped.tile_begin[tile + 1] += grouped.tile_begin[tile];
  }
  grouped.accesses.resize(grouped.tile_begin[tile_count]);
  std::vector<std::size_t> cursor(grouped.tile_begin.begin(), grouped.tile_begin.end() - 1);
  for_each_access(transfers,
                  [&](std::uint16_t tile, const TransferAccess& access) { grouped.accesses[cursor[tile]++] = access; });
  return grouped;
}

// Walks the accesses of one tile over its elementary segments. The working
// lists are reused from tile to tile so that their storage is allocated once.
class TileHazardScan {
 public:
  TileHazardScan(std::size_t transfer_count, MemoryDependencies& dependencies)
      : recorded_for_(transfer_count, 0), dependencies_(dependencies) {}

  void scan(std::span<const TransferAccess> accesses) {
    number_segments(accesses);
    readers_.clear();
    for (std::size_t i = 0; i < accesses.size(); ++i) {
      for (std::uint32_t k = bound_segment_[2 * i]; k < bound_segment_[2 * i + 1]; ++k) {
        visit_segment(frontiers_[k], accesses[i]);
      }
    }
  }

 private:
  // Where an access starts or ends: its byte address, and which bound of
  // which access it is (2 * access for the start, one more for the end).
  struct Bound {
    std::uint64_t address = 0;
    std::uint32_t bound = 0;
  };

  // A bound packed into one integer that sorts by address: the address
  // above bound_bits bits of bound number. Plain integers sort with a fifth
  // fewer instructions than the pairs; every access of a checked snapshot
  // fits, and larger spans keep the pairs.
  static constexpr unsigned bound_bits = 31;
  static constexpr std::uint64_t bound_mask = (std::uint64_t{1} << bound_bits) - 1;
  static constexpr std::uint64_t packed_address_limit = std::uint64_t{1} << (64 - bound_bits);

  static bool packable(std::span<const TransferAccess> accesses) {
    if (2 * accesses.size() > bound_mask) {
      return false;
    }
    return std::ranges::all_of(accesses, [](const TransferAccess& a) { return a.end < packed_address_limit; });
  }

  // Numbers the distinct bound addresses in ascending order, so that the
  // elementary segment k lies between the k-th and the next, and gives
  // every bound its number: one sort of the bounds, instead of looking each
  // access up among the sorted addresses with two binary searches.
  void number_segments(std::span<const TransferAccess> accesses) {
    bound_segment_.resize(2 * accesses.size());
    const std::uint32_t count = packable(accesses) ? number_packed(accesses) : number_unpacked(accesses);
    frontiers_.assign(count, AccessFrontier{});
  }

  std::uint32_t number_packed(std::span<const TransferAccess> accesses) {
    packed_.clear();
    for (std::size_t i = 0; i < accesses.size(); ++i) {
      packed_.push_back(accesses[i].start << bound_bits | 2 * i);
      packed_.push_back(accesses[i].end << bound_bits | (2 * i + 1));
    }
    std::sort(packed_.begin(), packed_.end());
    std::uint32_t number = 0;
    for (std::size_t k = 0; k < packed_.size(); ++k) {
      number += k > 0 && (packed_[k] >> bound_bits) != (packed_[k - 1] >> bound_bits) ? 1 : 0;
      bound_segment_[packed_[k] & bound_mask] = number;
    }
    return number;
  }

  std::uint32_t number_unpacked(std::span<const TransferAccess> accesses) {
    bounds_.clear();
    for (std::size_t i = 0; i < accesses.size(); ++i) {
      bounds_.push_back({accesses[i].start, static_cast<std::uint32_t>(2 * i)});
      bounds_.push_back({accesses[i].end, static_cast<std::uint32_t>(2 * i + 1)});
    }
    std::sort(bounds_.begin(), bounds_.end(), [](const Bound& a, const Bound& b) { return a.address < b.address; });
    std::uint32_t number = 0;
    for (std::size_t k = 0; k < bounds_.size(); ++k) {
      number += k > 0 && bounds_[k].address != bounds_[k - 1].address ? 1 : 0;
      bound_segment_[bounds_[k].bound] = number;
    }
    return number;
  }

  void visit_segment(AccessFrontier& frontier, const TransferAccess& access) {
    if (frontier.last_writer && *frontier.last_writer != access.transfer) {
      record(*frontier.last_writer, access.transfer);
    }
    if (access.write) {
      for (std::optional<std::uint32_t> node = frontier.newest_reader; node; node = readers_[*node].next) {
        if (readers_[*node].transfer != access.transfer) {
          record(readers_[*node].transfer, access.transfer);
        }
      }
      frontier.newest_reader.reset();
      frontier.last_writer = access.transfer;
    } else if (!frontier.newest_reader || readers_[*frontier.newest_reader].transfer != access.transfer) {
      readers_.push_back({access.transfer, frontier.newest_reader});
      frontier.newest_reader = static_cast<std::uint32_t>(readers_.size() - 1);
    }
  }

  // A transfer's accesses to one tile are consecutive, so remembering the
  // latest `later` recorded for each `earlier` drops most repeated pairs
  // before they are stored. The initial 0 never matches, since later > earlier
  // >= 0. Repeats across tiles remain and are removed at the end.
  void record(std::uint32_t earlier, std::uint32_t later) {
    if (recorded_for_[earlier] == later) {
      return;
    }
    recorded_for_[earlier] = later;
    dependencies_.push_back({earlier, later});
  }

  std::vector<std::uint64_t> packed_;
  std::vector<Bound> bounds_;
  std::vector<std::uint32_t> bound_segment_;
  std::vector<AccessFrontier> frontiers_;
  std::vector<ReaderNode> readers_;
  std::vector<std::uint32_t> recorded_for_;
  MemoryDependencies& dependencies_;
};

}  // namespace

MemoryDependencies memory_dependencies(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  MemoryDependencies dependencies;
  if (transfers.empty()) {
    return dependencies;
  }
  const TileAccesses grouped = group_by_tile(transfers, tile_count);
  TileHazardScan scan(transfers.size(), dependencies);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const TransferAccess> accesses(grouped.accesses.data() + grouped.tile_begin[tile],
                                                   grouped.accesses.data() + grouped.tile_begin[tile + 1]);
    if (!accesses.empty()) {
      scan.scan(accesses);
    }
  }
  std::sort(dependencies.begin(), dependencies.end());
  dependencies.erase(std::unique(dependencies.begin(), dependencies.end()), dependencies.end());
  return dependencies;
}

const MemoryDependencies& known_or_computed_dependencies(const MemoryDependencies* known,
                                                         std::span<const PendingTransfer> transfers,
                                                         std::uint16_t tile_count, MemoryDependencies& storage) {
  if (known != nullptr) {
    return *known;
  }
  storage = memory_dependencies(transfers, tile_count);
  return storage;
}

}  // namespace ipu_codegen::exchange
