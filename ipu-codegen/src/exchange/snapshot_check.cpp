#include "ipu_codegen/exchange/snapshot_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "ipu_codegen/exchange/memory_element.hpp"
#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

using Checked = std::expected<void, ExchangeLoweringError>;

constexpr std::uint32_t paired_min_words = 128;

// The transfer under check, for the messages that name it.
struct TransferAt {
  std::uint32_t phase;
  std::size_t index;
  const ExchangeScheduleTransfer& transfer;
};

std::unexpected<ExchangeLoweringError> defect(const TransferAt& at, std::string_view what) {
  return std::unexpected(
      ExchangeLoweringError::invalid_snapshot(fmt::format("phase {} transfer {} {}", at.phase, at.index, what)));
}

std::unexpected<ExchangeLoweringError> overflow() { return std::unexpected(ExchangeLoweringError::overflow()); }

std::uint32_t alignment(ExchangeItemWidth width) { return width == ExchangeItemWidth::Paired64 ? 8 : 4; }

// The payload [address, address + 4 * words) must end inside the 32-bit space.
bool payload_end_fits(std::uint32_t address, std::uint32_t words) {
  return std::uint64_t{address} + 4 * std::uint64_t{words} <= std::numeric_limits<std::uint32_t>::max();
}

// The transfer's own shape: a source tile inside the tile count, 1 to
// max_exchange_words words (for Paired64 an even count of at least 128), and
// at least one source address.
Checked check_shape(const TransferAt& at, std::uint16_t tile_count) {
  const ExchangeScheduleTransfer& transfer = at.transfer;
  if (transfer.source >= tile_count) {
    return defect(at, fmt::format("has source tile {} outside 0..{}", transfer.source, tile_count));
  }
  if (transfer.words == 0 || transfer.words > ipu_exchange::max_exchange_words) {
    return defect(at, fmt::format("has invalid word count {}", transfer.words));
  }
  if (transfer.width == ExchangeItemWidth::Paired64 && (transfer.words < paired_min_words || transfer.words % 2 != 0)) {
    return defect(at, fmt::format("has invalid {}-word paired payload", transfer.words));
  }
  if (transfer.source_addresses.empty()) {
    return defect(at, "has no source addresses");
  }
  return {};
}

// Each source address: aligned to the item width, then with its payload
// ending inside the 32-bit address space.
Checked check_source_addresses(const TransferAt& at) {
  for (const std::uint32_t address : at.transfer.source_addresses) {
    if (address % alignment(at.transfer.width) != 0) {
      return defect(at, fmt::format("has unaligned source address {:#x}", address));
    }
    if (!payload_end_fits(address, at.transfer.words)) {
      return overflow();
    }
  }
  return {};
}

// A destination on the source tile is only sound for a Word32 multicast whose
// receive never writes a memory element that one of its sends reads.
bool loopback_allowed(const ExchangeScheduleTransfer& transfer, std::uint32_t destination_address) {
  if (transfer.width != ExchangeItemWidth::Word32 || transfer.destinations.size() < 2) {
    return false;
  }
  for (const std::uint32_t source_address : transfer.source_addresses) {
    if (spans_share_effective_memory_element(source_address, transfer.words, destination_address, transfer.words)) {
      return false;
    }
  }
  return true;
}

// The destination list: not empty, and each destination's tile inside the
// tile count, not named twice, and not the source unless the loopback is
// allowed; its address aligned and its payload ending inside the 32-bit
// address space. `named` marks the tiles named by earlier destinations of
// this transfer; the marks are cleared again when the transfer passes, so
// one table serves the whole problem.
Checked check_destinations(const TransferAt& at, std::uint16_t tile_count, std::vector<bool>& named) {
  const ExchangeScheduleTransfer& transfer = at.transfer;
  if (transfer.destinations.empty()) {
    return defect(at, "has no destinations");
  }
  for (const ExchangeScheduleDestination& destination : transfer.destinations) {
    const bool tile_usable = destination.tile < tile_count &&
                             (destination.tile != transfer.source || loopback_allowed(transfer, destination.address)) &&
                             !named[destination.tile];
    if (!tile_usable) {
      return defect(at, fmt::format("has invalid destination tile {}", destination.tile));
    }
    named[destination.tile] = true;
    if (destination.address % alignment(transfer.width) != 0) {
      return defect(at, fmt::format("has unaligned destination address {:#x}", destination.address));
    }
    if (!payload_end_fits(destination.address, transfer.words)) {
      return overflow();
    }
  }
  for (const ExchangeScheduleDestination& destination : transfer.destinations) {
    named[destination.tile] = false;
  }
  return {};
}

// The pair partner that sends the other half of a Paired64 payload. It
// must be one of the phase's own tiles, not merely a tile of the C600 card:
// with an odd tile count the last tile's C600 partner lies past every per-tile
// table of the phase. Such a source fails like the partner lookup on the
// phase's own topology would, with Tile(source).
std::expected<std::optional<std::uint16_t>, ExchangeLoweringError> paired_source(
    const ExchangeScheduleTransfer& transfer, std::uint16_t tile_count) {
  if (transfer.width != ExchangeItemWidth::Paired64) {
    return std::nullopt;
  }
  IPU_TRY_ASSIGN(const std::uint16_t partner, ipu_exchange::Topology::c600().paired_logical(transfer.source));
  if (partner >= tile_count) {
    return std::unexpected(ipu_exchange::ExchangeError::tile(transfer.source));
  }
  return partner;
}

// The source addresses in snapshot order, each once. Repeat iterations that
// read the same address read the same bytes, so the scheduler, which only
// asks which bytes and elements a transfer reads and where its first
// iteration reads, sees the same transfer; but a transfer with millions of
// iterations over a few buffers no longer costs memory per iteration in every
// stage that walks its spans.
std::vector<std::uint32_t> distinct_source_addresses(const std::vector<std::uint32_t>& addresses) {
  // Short lists, the usual case, are checked pairwise without allocating.
  constexpr std::size_t short_list = 16;
  if (addresses.size() <= short_list) {
    std::vector<std::uint32_t> distinct;
    distinct.reserve(addresses.size());
    for (const std::uint32_t address : addresses) {
      if (std::ranges::find(distinct, address) == distinct.end()) {
        distinct.push_back(address);
      }
    }
    return distinct;
  }
  std::vector<std::uint32_t> sorted(addresses);
  std::ranges::sort(sorted);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.size() == addresses.size()) {
    return addresses;
  }
  sorted.shrink_to_fit();
  std::vector<bool> taken(sorted.size(), false);
  std::vector<std::uint32_t> distinct;
  distinct.reserve(sorted.size());
  for (const std::uint32_t address : addresses) {
    const auto position = static_cast<std::size_t>(std::ranges::lower_bound(sorted, address) - sorted.begin());
    if (!taken[position]) {
      taken[position] = true;
      distinct.push_back(address);
    }
  }
  return distinct;
}

PendingTransfer lower(const ExchangeScheduleTransfer& transfer, std::uint32_t index,
                      std::optional<std::uint16_t> partner) {
  PendingTransfer pending;
  pending.destinations = transfer.destinations;
  pending.source_addresses = distinct_source_addresses(transfer.source_addresses);
  pending.paired_source = partner;
  pending.value = {index, 0};
  pending.words = transfer.words;
  pending.source = transfer.source;
  pending.width = transfer.width;
  pending.refresh_source_elements();
  return pending;
}

// Rules 1 to 14 for one transfer, in their order; gives the transfer's pair
// partner (rule 14).
std::expected<std::optional<std::uint16_t>, ExchangeLoweringError> check_transfer(const TransferAt& at,
                                                                                  std::uint16_t tile_count,
                                                                                  std::vector<bool>& named) {
  IPU_TRY(check_shape(at, tile_count));
  IPU_TRY(check_source_addresses(at));
  IPU_TRY(check_destinations(at, tile_count, named));
  if (at.index > std::numeric_limits<std::uint32_t>::max()) {
    return overflow();
  }
  return paired_source(at.transfer, tile_count);
}

// The rules of every transfer of a problem, without lowering anything: the
// snapshot check needs only the verdict, and lowering would copy every source
// address and collect its memory elements, several times the snapshot's own
// size for a transfer with millions of Repeat iterations.
std::expected<void, ExchangeLoweringError> check_problem(const ExchangeScheduleProblem& problem,
                                                         std::uint16_t tile_count) {
  std::vector<bool> named(tile_count, false);
  for (std::size_t index = 0; index < problem.transfers.size(); ++index) {
    IPU_TRY(check_transfer(TransferAt{problem.phase, index, problem.transfers[index]}, tile_count, named));
  }
  return {};
}

}  // namespace

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  std::vector<bool> named(tile_count, false);
  for (std::size_t index = 0; index < problem.transfers.size(); ++index) {
    const TransferAt at{problem.phase, index, problem.transfers[index]};
    IPU_TRY_ASSIGN(const std::optional<std::uint16_t> partner, check_transfer(at, tile_count, named));
    pending.push_back(lower(at.transfer, static_cast<std::uint32_t>(index), partner));
  }
  return pending;
}

std::expected<void, ExchangeLoweringError> ExchangeScheduleSnapshot::validate() const {
  if (schema_version != snapshot_schema_version) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("unsupported schema version {} (expected {})", schema_version, snapshot_schema_version)));
  }
  if (tile_count == 0 || tile_count > ipu_exchange::Topology::c600().tile_count()) {
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot(fmt::format("tile count {} is outside the C600 topology", tile_count)));
  }
  std::unordered_set<std::uint32_t> seen_phases;
  for (const ExchangeScheduleProblem& problem : phases) {
    if (!seen_phases.insert(problem.phase).second) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(fmt::format("duplicate phase {}", problem.phase)));
    }
    IPU_TRY(check_problem(problem, tile_count));
  }
  return {};
}

}  // namespace ipu_codegen::exchange
