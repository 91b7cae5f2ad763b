#pragma once
// Endpoint work: how many cycles a transfer keeps each of its endpoint tiles'
// exchange buses busy, counted in items, and the lower bound on a phase's
// length that follows from it. The bench reports the bound beside the
// achieved horizon, and the order constructions rank tiles by their
// remaining work.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "ipu_codegen/exchange/pending_transfer.hpp"

namespace ipu_codegen::exchange {

// The transfer's item count: its word count, halved for a Paired64 transfer
// whose count is even. Zero words give 0 and an odd Paired64 count is taken
// unshifted; the snapshot check rejects both before scheduling, so the value
// only has to be harmless for them.
[[nodiscard]] std::uint32_t transfer_work(const PendingTransfer& transfer);

// Calls visit(tile) for every endpoint tile of the transfer: its source, its
// paired tile when it has one, then every destination tile in list order
// (repeats included).
template <typename Visit>
void for_each_endpoint_tile(const PendingTransfer& transfer, Visit&& visit) {
  visit(transfer.source);
  if (transfer.paired_source) {
    visit(*transfer.paired_source);
  }
  for (const ExchangeScheduleDestination& destination : transfer.destinations) {
    visit(destination.tile);
  }
}

// A hash of a list of endpoint tiles, for finding transfers whose endpoints
// agree.
[[nodiscard]] inline std::size_t tile_list_hash(std::span<const std::uint16_t> tiles) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(tiles.data()), tiles.size_bytes()));
}

// The largest total work that any tile must send (as source or paired tile)
// or receive, clipped to 32 bits. No schedule of the phase can be shorter,
// since a tile sends one item and receives one item per cycle at most.
// Precondition: every tile of the transfers is below tile_count.
[[nodiscard]] std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                                      std::uint16_t tile_count);

}  // namespace ipu_codegen::exchange
