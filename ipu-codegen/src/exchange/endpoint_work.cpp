/*
 * Sums each tile's send and receive payload items over a phase's transfers; the busiest bus total
 * bounds the horizon from below.
 */
#include "ipu_codegen/exchange/endpoint_work.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace ipu_codegen::exchange {

// A Paired64 transfer with an even word count moves two words per item (256 words cost 128 items);
// otherwise each word is one item.
std::uint32_t transfer_work(const PendingTransfer& transfer) {
  const bool whole_pairs = transfer.words % 2 == 0;
  if (transfer.width == ExchangeItemWidth::Paired64 && whole_pairs) {
    return transfer.words >> 1;
  }
  return transfer.words;
}

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  // 64-bit totals: tens of thousands of transfers of up to 4148 words each
  // cannot pass 64 bits, so only the final value needs clipping.
  std::vector<std::uint64_t> send_totals(tile_count, 0);
  std::vector<std::uint64_t> receive_totals(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    const std::uint64_t work = transfer_work(transfer);
    send_totals[transfer.source] += work;
    // The partner's send bus is busy for the whole transfer, so it is charged the same work.
    if (transfer.paired_source) {
      send_totals[*transfer.paired_source] += work;
    }
    for (const ExchangeScheduleDestination& destination : transfer.destinations) {
      receive_totals[destination.tile] += work;
    }
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    // With no transfers every total stays 0, and so does the bound.
    bound = std::max({bound, send_totals[tile], receive_totals[tile]});
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace ipu_codegen::exchange
