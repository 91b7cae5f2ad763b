#include "ploverkit_fuzz/fuzzed_problem.hpp"

#include <algorithm>
#include <expected>

#include "ipu_codegen/exchange/memory_element.hpp"
#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/topology.hpp"

namespace ploverkit_fuzz {
namespace {

using ipu_codegen::exchange::ExchangeItemWidth;
using ipu_codegen::exchange::ExchangeScheduleDestination;
using ipu_codegen::exchange::ExchangeScheduleTransfer;

constexpr std::uint32_t paired_min_words = 128;

// Reads the record's bytes in order; a record is only decoded when whole.
class RecordBytes {
 public:
  explicit RecordBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t byte() { return bytes_[next_++]; }
  std::uint16_t word() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | (std::uint16_t{byte()} << 8));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

std::uint32_t alignment(ExchangeItemWidth width) { return width == ExchangeItemWidth::Paired64 ? 8 : 4; }

std::uint32_t decode_words(ExchangeItemWidth width, std::uint16_t value) {
  if (width == ExchangeItemWidth::Paired64) {
    constexpr std::uint32_t even_counts = (ipu_exchange::max_exchange_words - paired_min_words) / 2 + 1;
    return paired_min_words + 2 * (value % even_counts);
  }
  return 1 + value % ipu_exchange::max_exchange_words;
}

// Tiles pair up as 2p and 2p + 1; a pair takes part only when both of its
// tiles are below the tile count.
bool whole_pair(std::uint16_t pair, std::uint16_t tile_count) { return 2 * pair + 1 < tile_count; }

// A Paired64 payload needs its source's partner among the phase's tiles and
// another whole pair to receive it; otherwise the transfer falls back to
// Word32 (the word count stays legal for both widths).
ExchangeItemWidth usable_width(ExchangeItemWidth width, std::uint16_t source, std::uint16_t tile_count) {
  if (width != ExchangeItemWidth::Paired64) {
    return width;
  }
  const auto partner = ipu_exchange::Topology::c600().paired_logical(source);
  const bool sendable = partner.has_value() && *partner < tile_count && whole_pair(1, tile_count);
  return sendable ? width : ExchangeItemWidth::Word32;
}

// Repeat iterations step by a multiple of the payload (zero repeats the same
// span), so iterations may overlap the way real snapshots never do.
void decode_source_addresses(ExchangeScheduleTransfer& transfer, std::uint8_t flags, std::uint16_t base) {
  const std::uint32_t align = alignment(transfer.width);
  const std::uint32_t count = 1 + ((flags >> 3) & 3);
  const std::uint32_t span = (4 * transfer.words + align - 1) / align * align;
  const std::uint32_t stride = span * ((flags >> 5) & 7);
  for (std::uint32_t iteration = 0; iteration < count; ++iteration) {
    transfer.source_addresses.push_back(base * align + iteration * stride);
  }
}

bool loopback_allowed(const ExchangeScheduleTransfer& transfer, std::uint32_t address) {
  return transfer.width == ExchangeItemWidth::Word32 &&
         std::none_of(transfer.source_addresses.begin(), transfer.source_addresses.end(), [&](std::uint32_t source) {
           return ipu_codegen::exchange::spans_share_effective_memory_element(source, transfer.words, address,
                                                                              transfer.words);
         });
}

bool names_tile(const ExchangeScheduleTransfer& transfer, std::uint16_t tile) {
  return std::any_of(transfer.destinations.begin(), transfer.destinations.end(),
                     [&](const ExchangeScheduleDestination& destination) { return destination.tile == tile; });
}

// Paired64 receivers come in whole pairs apart from the sending pair: each
// decoded tile names its pair, both tiles at the decoded address; a transfer
// left without any goes to the first other whole pair.
void decode_paired_destinations(ExchangeScheduleTransfer& transfer, std::uint8_t flags, RecordBytes& record,
                                std::uint16_t tile_count) {
  const std::size_t wanted = 1 + ((flags >> 1) & 3);
  const auto source_pair = static_cast<std::uint16_t>(transfer.source / 2);
  std::uint32_t first_address = 0;
  for (std::size_t index = 0; index < fuzzed_max_destinations; ++index) {
    const auto pair = static_cast<std::uint16_t>((record.byte() % tile_count) / 2);
    const std::uint32_t address = record.word() * alignment(transfer.width);
    if (index == 0) {
      first_address = address;
    }
    if (index < wanted && pair != source_pair && whole_pair(pair, tile_count) &&
        !names_tile(transfer, static_cast<std::uint16_t>(2 * pair))) {
      transfer.destinations.push_back({static_cast<std::uint16_t>(2 * pair), address});
      transfer.destinations.push_back({static_cast<std::uint16_t>(2 * pair + 1), address});
    }
  }
  if (transfer.destinations.empty()) {
    const std::uint16_t pair = source_pair == 0 ? 1 : 0;
    transfer.destinations.push_back({static_cast<std::uint16_t>(2 * pair), first_address});
    transfer.destinations.push_back({static_cast<std::uint16_t>(2 * pair + 1), first_address});
  }
}

// Word32 destinations are taken in order, skipping repeats of a tile and loopbacks
// that cannot be sound; a loopback left alone is dropped (only multicasts may
// loop back), and a transfer left without destinations goes to the next tile.
void decode_destinations(ExchangeScheduleTransfer& transfer, std::uint8_t flags, RecordBytes& record,
                         std::uint16_t tile_count) {
  const std::size_t wanted = 1 + ((flags >> 1) & 3);
  std::uint32_t first_address = 0;
  for (std::size_t index = 0; index < fuzzed_max_destinations; ++index) {
    const auto tile = static_cast<std::uint16_t>(record.byte() % tile_count);
    const std::uint32_t address = record.word() * alignment(transfer.width);
    if (index == 0) {
      first_address = address;
    }
    const bool usable = index < wanted && !names_tile(transfer, tile) &&
                        (tile != transfer.source || loopback_allowed(transfer, address));
    if (usable) {
      transfer.destinations.push_back({tile, address});
    }
  }
  if (transfer.destinations.size() == 1 && transfer.destinations.front().tile == transfer.source) {
    transfer.destinations.clear();
  }
  if (transfer.destinations.empty()) {
    transfer.destinations.push_back({static_cast<std::uint16_t>((transfer.source + 1) % tile_count), first_address});
  }
}

ExchangeScheduleTransfer decode_transfer(RecordBytes record, std::uint16_t tile_count) {
  ExchangeScheduleTransfer transfer;
  const std::uint8_t flags = record.byte();
  transfer.source = static_cast<std::uint16_t>(record.byte() % tile_count);
  const ExchangeItemWidth asked = (flags & 1) != 0 ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
  transfer.words = decode_words(asked, record.word());
  transfer.width = usable_width(asked, transfer.source, tile_count);
  decode_source_addresses(transfer, flags, record.word());
  if (transfer.width == ExchangeItemWidth::Paired64) {
    decode_paired_destinations(transfer, flags, record, tile_count);
  } else {
    decode_destinations(transfer, flags, record, tile_count);
  }
  return transfer;
}

}  // namespace

FuzzedProblem decode_fuzzed_problem(std::span<const std::uint8_t> bytes) {
  FuzzedProblem decoded;
  decoded.tile_count = static_cast<std::uint16_t>(2 + (bytes.empty() ? 0 : bytes.front() % (fuzzed_max_tiles - 1)));
  std::span<const std::uint8_t> rest = bytes.empty() ? bytes : bytes.subspan(1);
  while (rest.size() >= fuzzed_transfer_bytes && decoded.problem.transfers.size() < fuzzed_max_transfers) {
    decoded.problem.transfers.push_back(
        decode_transfer(RecordBytes(rest.first(fuzzed_transfer_bytes)), decoded.tile_count));
    rest = rest.subspan(fuzzed_transfer_bytes);
  }
  return decoded;
}

}  // namespace ploverkit_fuzz
