#pragma once
// Critical-neighbourhood repair: a candidate transfer order built around the
// critical path of the current schedule. The transfers near that path on
// every tile's timeline are marked, and a list scheduler with a simple
// per-tile clock re-orders all transfers, the current order only acting as a
// coarse guide (positions are bucketed by the square root of the transfer
// count, so transfers move freely within a bucket). Ready transfers are kept
// in groups of equal endpoints, each ranked by the static part of its key,
// and a queue holds one entry per group, moved in place when its key changes
// (one heap per bucket, since the bucket leads every key).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/transfer_placement.hpp"

namespace ipu_codegen::exchange::order {

// Ranking key of a ready transfer; the greatest key is the most urgent:
// earliest bucket, then earliest ready cycle, then most destinations that
// continue their tile's contiguous receive address, then inside the
// neighbourhood, then the most loaded endpoints, then the earliest position,
// then the lowest index.
struct RepairReady {
  std::uint64_t bucket = 0;
  // The earliest cycle at which every endpoint tile is free.
  std::uint32_t ready_cycle = 0;
  std::uint64_t contiguous_destinations = 0;
  bool in_neighborhood = false;
  // Remaining load of the endpoint tiles, summed.
  std::uint64_t endpoint_load = 0;
  std::uint64_t position = 0;
  std::uint32_t transfer = 0;

  friend bool operator==(const RepairReady&, const RepairReady&) = default;
  friend std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b);
};

// A tile's next contiguous receive address when it has none: above every
// 32-bit address, so that no destination address equals it.
inline constexpr std::uint64_t no_next_address = std::uint64_t{1} << 32;

// Per-tile state of the repair's list scheduler, one entry per tile.
struct RepairTiles {
  explicit RepairTiles(std::uint16_t tile_count)
      : send_clocks(tile_count, 0),
        receive_clocks(tile_count, 0),
        next_addresses(tile_count, no_next_address),
        remaining_loads(tile_count, 0) {}

  std::vector<std::uint32_t> send_clocks;
  std::vector<std::uint32_t> receive_clocks;
  // The address just past the tile's latest receive, where a contiguous
  // receive would continue, or no_next_address. A plain number rather than
  // an optional one: ranking compares it with every destination address.
  std::vector<std::uint64_t> next_addresses;
  // Work of the unplaced transfers that have the tile as an endpoint, counted
  // once per occurrence.
  std::vector<std::uint64_t> remaining_loads;
};

// What ranking a transfer reads.
struct RepairContext {
  std::span<const PendingTransfer> transfers;
  const RepairTiles& tiles;
  // Per transfer its position in the current order.
  std::span<const std::uint64_t> positions;
  // Positions per bucket: the integer square root of the transfer count.
  std::uint64_t bucket_width = 1;
  const std::vector<bool>& in_neighborhood;
};

// The full key of a transfer under the current clocks, addresses and loads.
[[nodiscard]] RepairReady repair_ready(std::uint32_t transfer, const RepairContext& context);

// The repaired order, a permutation of all transfer indices that keeps every
// data dependency; current_order unchanged when the repair cannot finish (a
// finish cycle or a receive end beyond 32 bits); nothing when at most one
// transfer lies in the critical neighbourhood. current_order and placements
// are those of the current schedule: the transfers in append order, and one
// optional placement per transfer.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements, const MemoryDependencies* dependencies = nullptr);

}  // namespace ipu_codegen::exchange::order
