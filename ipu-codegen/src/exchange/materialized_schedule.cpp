#include "ipu_codegen/exchange/materialized_schedule.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "ipu_exchange/exchange_route.hpp"
#include "ipu_exchange/saturating.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

using ipu_exchange::ExchangeError;
using ipu_exchange::ExchangeRoute;
using ipu_exchange::ExchangeRow;
using ipu_exchange::PhaseTransferTiming;
using ipu_exchange::Topology;

constexpr std::uint64_t minimum_validation_budget = 0x20000000;

using ipu_exchange::saturating_add;
using ipu_exchange::saturating_mul;
using ipu_exchange::saturating_sub;

ExchangeLoweringError loopback_error() {
  return ExchangeLoweringError::invariant(
      "multicast loopback requires separate source and destination memory elements");
}

struct CriticalTile {
  std::uint16_t tile = 0;
  std::optional<std::uint32_t> predecessor;
};

// The tile whose readiness bounds the transfer's start: the endpoint with the
// latest ready cycle (the smaller tile id among equals), or the source when
// the caller's lower bound lies beyond every endpoint's readiness.
CriticalTile critical_tile(const PendingTransfer& t, std::span<const TileReady> ready,
                           std::span<const TileLastTransfers> last, std::uint32_t min_offset) {
  std::uint16_t tile = t.source;
  std::uint32_t cycle = ready[t.source].send_ready;
  const auto consider = [&](std::uint16_t candidate, std::uint32_t candidate_cycle) {
    if (candidate_cycle > cycle || (candidate_cycle == cycle && candidate < tile)) {
      tile = candidate;
      cycle = candidate_cycle;
    }
  };
  if (t.paired_source) {
    consider(*t.paired_source, ready[*t.paired_source].send_ready);
  }
  for (const auto& destination : t.destinations) {
    consider(destination.tile, ready[destination.tile].receive_ready);
  }
  if (min_offset > cycle) {
    tile = t.source;
  }
  const bool send_side = tile == t.source || (t.paired_source && tile == *t.paired_source);
  return {tile, send_side ? last[tile].last_send : last[tile].last_receive};
}

std::expected<void, ExchangeLoweringError> check_loopback(const PendingTransfer& t,
                                                          std::span<const MemoryElementList> destination_elements) {
  const std::size_t count = t.destinations.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (t.destinations[i].tile != t.source) {
      continue;
    }
    if (count == 1 || t.width == ExchangeItemWidth::Paired64 ||
        lists_share_memory_element(destination_elements[i], t.source_elements)) {
      return std::unexpected(loopback_error());
    }
  }
  return {};
}

// The route of a transfer, and the tiles it keeps free of new sends.
struct ChosenRoute {
  ExchangeRoute route;
  std::optional<std::uint16_t> partner;
  bool point_to_point = false;

  [[nodiscard]] std::span<const std::uint16_t> reserved() const {
    return partner ? std::span<const std::uint16_t>(&*partner, 1) : std::span<const std::uint16_t>();
  }
};

std::expected<ChosenRoute, ExchangeLoweringError> choose_route(const Topology& topology, const PendingTransfer& t,
                                                               std::span<const std::uint16_t> receivers,
                                                               std::uint32_t items,
                                                               const ReceiveConfiguration& receive) {
  ChosenRoute chosen;
  if (t.width == ExchangeItemWidth::Paired64) {
    IPU_TRY_ASSIGN(chosen.partner, topology.paired_logical(t.source));
    IPU_TRY_ASSIGN(chosen.route, ipu_exchange::paired_multicast(topology, t.source, receivers, items));
    return chosen;
  }
  if (t.destinations.size() == 1) {
    const auto& only = t.destinations.front();
    if (receive.receive_counts[only.tile] == 1 && receive.incoming_bases[only.tile] == only.address) {
      IPU_TRY_ASSIGN(const auto point, ipu_exchange::point_to_point(topology, t.source, only.tile, t.words));
      IPU_TRY_ASSIGN(const ExchangeRow receiver_row,
                     ipu_exchange::finalize_point_receiver(point.receiver, topology.physical(t.source)));
      chosen.route.sender_row = point.sender_row;
      chosen.route.receiver_rows.assign(1, receiver_row);
      chosen.point_to_point = true;
      return chosen;
    }
  }
  IPU_TRY_ASSIGN(chosen.route, ipu_exchange::multicast(topology, t.source, receivers, t.words, 0));
  return chosen;
}

std::expected<void, ExchangeLoweringError> patch_addresses(ChosenRoute& chosen, const PendingTransfer& t) {
  IPU_TRY(ipu_exchange::patch_sender_address(chosen.route.sender_row, t.source_addresses.front()));
  if (chosen.point_to_point) {
    return {};
  }
  const std::size_t rows = std::min(chosen.route.receiver_rows.size(), t.destinations.size());
  for (std::size_t i = 0; i < rows; ++i) {
    IPU_TRY(patch_receiver_address(chosen.route.receiver_rows[i], t.destinations[i].address));
  }
  return {};
}

// How many transfers send from, reserve as the paired partner, and receive
// on each tile.
struct TileEndpoints {
  std::vector<std::uint64_t> sends;
  std::vector<std::uint64_t> partners;
  std::vector<std::uint64_t> receives;
};

TileEndpoints count_endpoints(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  TileEndpoints counts{std::vector<std::uint64_t>(tile_count, 0), std::vector<std::uint64_t>(tile_count, 0),
                       std::vector<std::uint64_t>(tile_count, 0)};
  for (const PendingTransfer& t : transfers) {
    ++counts.sends[t.source];
    if (t.paired_source && *t.paired_source < tile_count) {
      ++counts.partners[*t.paired_source];
    }
    for (const auto& destination : t.destinations) {
      ++counts.receives[destination.tile];
    }
  }
  return counts;
}

std::uint64_t validation_budget_of(const TileEndpoints& counts) {
  std::uint64_t work = 0;
  for (std::size_t tile = 0; tile < counts.sends.size(); ++tile) {
    const std::uint64_t s = counts.sends[tile];
    const std::uint64_t r = counts.receives[tile];
    const std::uint64_t weight = saturating_add(saturating_add(s, saturating_mul(3, r)), 1);
    work = saturating_add(work, saturating_mul(s + r, weight));
  }
  const std::uint64_t budget = work >= (std::uint64_t{1} << 62) ? std::numeric_limits<std::uint64_t>::max() : 4 * work;
  return std::max(budget, minimum_validation_budget);
}

}  // namespace

std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row, std::uint32_t address) {
  if (address % 4 != 0 || address > 0xFFFFC) {
    return std::unexpected(ExchangeError::address(address));
  }
  const std::uint32_t value = address / 4;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::uint32_t word = row[i];
    if (ipu_exchange::is_send_pic_pair_word(word)) {
      if ((word >> 27) & 1) {
        ++i;  // a format change, not a pointer: skip both words
        continue;
      }
      if (i + 1 == row.size()) {
        return std::unexpected(ExchangeError::schedule(ipu_exchange::reason::truncated_sendpicp_payload));
      }
      row[i + 1] = (row[i + 1] & ~std::uint32_t{0x3FFFF}) | value;
      return {};
    }
    if ((word & 0xFC040000) == 0x60000000) {
      row[i] = (word & 0x63F80000) | value;
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(address));
}

std::uint64_t phase_validation_budget(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  return validation_budget_of(count_endpoints(tile_count, transfers));
}

MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> transfers)
    : builder(tile_count),
      tile_ready(tile_count),
      memory(tile_count),
      activities(tile_count),
      placements(transfers.size()) {
  const TileEndpoints counts = count_endpoints(tile_count, transfers);
  builder = std::move(builder).with_validation_budget(validation_budget_of(counts));
  // Each tile's records take exactly its endpoints' entries: one allocation
  // each, instead of a few growing ones on every tile (most tiles of a phase
  // take only a handful of transfers).
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    memory[tile].sends.reserve(counts.sends[tile]);
    memory[tile].receives.reserve(counts.receives[tile]);
    activities[tile].reserve(counts.sends[tile] + counts.partners[tile] + counts.receives[tile]);
  }
  order.reserve(transfers.size());
}

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const Topology& topology, std::span<const PendingTransfer> transfers, const ReceiveConfiguration& receive,
    std::size_t index, std::uint32_t min_offset, bool incremental_alignment,
    std::span<TileLastTransfers> last_transfers) {
  const PendingTransfer& t = transfers[index];
  const CriticalTile critical = critical_tile(t, tile_ready, last_transfers, min_offset);
  IPU_TRY(prepare_endpoints(t));
  const std::uint32_t items = t.width == ExchangeItemWidth::Paired64 ? t.words / 2 : t.words;
  IPU_TRY_ASSIGN(ChosenRoute chosen, choose_route(topology, t, receivers_, items, receive));
  IPU_TRY(patch_addresses(chosen, t));
  // Every builder call below reads the same rows: time them once.
  const ipu_exchange::TimedRoute route(chosen.route);
  IPU_TRY_ASSIGN(const std::uint32_t offset,
                 memory_safe_offset(t, route, chosen.reserved(), items, min_offset, incremental_alignment));

  IPU_TRY(builder.append_transfer_at(t.source, chosen.reserved(), receivers_, route, offset, items, timing_));
  const PhaseTransferTiming& placed = timing_;
  programs.reset();
  alignment_checked = alignment_checked || incremental_alignment;
  std::uint32_t completion = placed.send_payload_end;
  for (const std::uint32_t end : placed.receive_payload_ends) {
    completion = std::max(completion, end);
  }
  record_memory_accesses(t, placed);
  if (index > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  const auto transfer = static_cast<std::uint32_t>(index);
  record_activities(t, transfer, chosen.partner, placed);
  record_readiness(t, transfer, chosen.partner, placed, last_transfers);
  order.push_back(transfer);
  // Written over without reading: transfers are appended out of index order,
  // so the slot is mostly cold, and an assignment would first wait for its
  // flag to tell whether a placement is already there. Built from the fields
  // in the slot: a temporary would be copied in with a wide load that waits
  // for the narrower stores that built it.
  static_assert(std::is_trivially_destructible_v<std::optional<TransferPlacement>>);
  std::construct_at(&placements[index], std::in_place, critical.predecessor, placed.send_payload_start, completion,
                    critical.tile);
  return completion;
}

// Checks the payload and the loopback rule and lists the destinations' tiles
// and span elements.
std::expected<void, ExchangeLoweringError> MaterializedSchedule::prepare_endpoints(const PendingTransfer& t) {
  if (t.source_elements.empty() || t.words == 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  // The lists are refilled in place and never shrunk, so that after the
  // first appends no list is built, moved or destroyed again; only the
  // first destinations.size() of them are the transfer's.
  const std::size_t count = t.destinations.size();
  if (destination_elements_.size() < count) {
    destination_elements_.resize(count);
  }
  receivers_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    span_memory_elements_into(t.destinations[i].address, t.words, destination_elements_[i]);
    receivers_[i] = t.destinations[i].tile;
  }
  IPU_TRY(check_loopback(t, std::span(destination_elements_).first(count)));
  if (t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  return {};
}

// The earliest offset from min_offset on at which the transfer fits the tile
// programs and, after moving past conflicting memory accesses, still fits
// them: each round searches the programs from the last lower bound, times the
// transfer there and moves the bound past the memory conflicts, until the
// bound stays put.
//
// A round that finds no memory conflict ends the search: the offset it found
// is where every constraint of the program search holds, so a search from it
// would return it unchanged, time it the same and find no conflict again.
// With alignment checks that search would also charge its check to the
// phase's validation budget once more, so that charge alone is still made.
std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::memory_safe_offset(
    const PendingTransfer& t, const ipu_exchange::TimedRoute& route, std::span<const std::uint16_t> reserved,
    std::uint32_t items, std::uint32_t min_offset, bool incremental_alignment) {
  std::uint32_t lower = min_offset;
  for (;;) {
    const auto search =
        incremental_alignment
            ? builder.earliest_transfer_offset(t.source, reserved, receivers_, route, items, lower)
            : builder.earliest_transfer_offset_deferred(t.source, reserved, receivers_, route, items, lower);
    IPU_TRY_ASSIGN(const std::uint32_t offset, search);
    IPU_TRY(builder.transfer_timing_at(t.source, receivers_, route, offset, items, timing_));
    const std::uint64_t candidate = std::uint64_t{offset} + memory_shift(t, timing_);
    if (candidate > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExchangeLoweringError::overflow());
    }
    if (candidate == lower) {
      return offset;
    }
    if (candidate == offset) {
      if (incremental_alignment) {
        IPU_TRY(builder.charge_repeated_check(t.source, reserved, receivers_, route, items));
      }
      return offset;
    }
    lower = static_cast<std::uint32_t>(candidate);
  }
}

// How far the transfer must move so that no access it makes overlaps, on a
// shared memory element, an access of the other direction already placed.
std::uint32_t MaterializedSchedule::memory_shift(const PendingTransfer& t, const PhaseTransferTiming& timing) const {
  std::uint32_t shift = 0;
  const auto push_past = [&](std::optional<std::uint32_t> conflict_end, std::uint32_t start) {
    if (conflict_end) {
      shift = std::max(shift, saturating_sub(*conflict_end, start));
    }
  };
  push_past(
      memory[t.source].receives.latest_overlapping_end(t.source_elements, timing.send_payload_start, timing.send_end),
      timing.send_payload_start);
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    const std::uint32_t start = timing.receive_payload_starts[i];
    push_past(memory[t.destinations[i].tile].sends.latest_overlapping_end(destination_elements_[i], start,
                                                                          timing.receive_ends[i]),
              start);
  }
  return shift;
}

void MaterializedSchedule::record_memory_accesses(const PendingTransfer& t, const PhaseTransferTiming& placed) {
  memory[t.source].sends.add(t.source_elements, placed.send_payload_start, placed.send_end);
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    memory[t.destinations[i].tile].receives.add(destination_elements_[i], placed.receive_payload_starts[i],
                                                placed.receive_ends[i]);
  }
}

void MaterializedSchedule::record_activities(const PendingTransfer& t, std::uint32_t transfer,
                                             std::optional<std::uint16_t> partner, const PhaseTransferTiming& placed) {
  const auto destination_count = static_cast<std::uint16_t>(t.destinations.size());
  const std::uint32_t source_address = t.source_addresses.front();
  activities[t.source].push_back({transfer, placed.send_payload_start, placed.send_payload_end, placed.send_end,
                                  source_address, t.words, destination_count, ExchangeActivityKind::Send, t.width});
  if (partner) {
    activities[*partner].push_back({transfer, placed.send_payload_start, placed.send_end, placed.send_end,
                                    source_address, t.words, destination_count, ExchangeActivityKind::PartnerBusy,
                                    t.width});
  }
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    activities[t.destinations[i].tile].push_back(
        {transfer, placed.receive_payload_starts[i], placed.receive_payload_ends[i], placed.receive_ends[i],
         t.destinations[i].address, t.words, destination_count, ExchangeActivityKind::Receive, t.width});
  }
}

void MaterializedSchedule::record_readiness(const PendingTransfer& t, std::uint32_t transfer,
                                            std::optional<std::uint16_t> partner, const PhaseTransferTiming& placed,
                                            std::span<TileLastTransfers> last_transfers) {
  tile_ready[t.source].send_ready = placed.send_payload_end;
  if (partner) {
    tile_ready[*partner].send_ready = placed.send_end;
    last_transfers[*partner].last_send = transfer;
  }
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    tile_ready[t.destinations[i].tile].receive_ready = placed.receive_payload_ends[i];
  }
  last_transfers[t.source].last_send = transfer;
  for (const auto& destination : t.destinations) {
    last_transfers[destination.tile].last_receive = transfer;
  }
}

}  // namespace ipu_codegen::exchange
