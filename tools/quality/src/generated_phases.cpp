#include "ploverkit_quality/generated_phases.hpp"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace ploverkit_quality {
namespace {

using ipu_codegen::exchange::ExchangeItemWidth;
using ipu_codegen::exchange::ExchangeScheduleDestination;
using ipu_codegen::exchange::ExchangeScheduleTransfer;

// Outside the hazards family every transfer reads and writes buffers of its
// own (transfer i at i * buffer_stride), so no data dependency arises; the
// buffers still share memory elements, which moves transfers apart in time.
constexpr std::uint32_t buffer_stride = 0x2000;
constexpr std::uint32_t destination_region = 0x40000;
// Loopback receives land in memory elements that no source span touches.
constexpr std::uint32_t loopback_region = 0x60000;
constexpr std::uint32_t repeat_stride = 0x10000;
// Some paired payloads below 196 words and some loopback payloads below 33
// words cannot be encoded on any route (README, "Known limits" under "Phase
// report", gives the sizes), so the generators stay clear of them.
constexpr std::uint32_t paired_min_words = 196;
constexpr std::uint32_t loopback_min_words = 33;

class Draw {
 public:
  explicit Draw(std::uint32_t seed) : rng_(seed) {}
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(rng_() % bound); }
  std::uint32_t between(std::uint32_t low, std::uint32_t high) { return low + below(high - low + 1); }
  std::uint16_t tile(std::uint16_t tile_count) { return static_cast<std::uint16_t>(below(tile_count)); }

 private:
  std::mt19937 rng_;
};

bool names_tile(const ExchangeScheduleTransfer& transfer, std::uint16_t tile) {
  return std::any_of(transfer.destinations.begin(), transfer.destinations.end(),
                     [&](const ExchangeScheduleDestination& destination) { return destination.tile == tile; });
}

// count distinct destination tiles other than the source, each at address.
void add_destinations(ExchangeScheduleTransfer& transfer, Draw& draw, std::uint16_t tile_count, std::size_t count,
                      std::uint32_t address) {
  while (transfer.destinations.size() < count) {
    const std::uint16_t tile = draw.tile(tile_count);
    if (tile != transfer.source && !names_tile(transfer, tile)) {
      transfer.destinations.push_back({tile, address});
    }
  }
}

ExchangeScheduleTransfer word_transfer(Draw& draw, std::uint16_t tile_count, std::size_t index, std::size_t fanout,
                                       std::uint32_t min_words = 1) {
  ExchangeScheduleTransfer transfer;
  transfer.source = draw.tile(tile_count);
  transfer.words = draw.between(min_words, 600);
  transfer.source_addresses = {static_cast<std::uint32_t>(index) * buffer_stride};
  add_destinations(transfer, draw, tile_count, fanout,
                   destination_region + static_cast<std::uint32_t>(index) * buffer_stride);
  return transfer;
}

// From one tile of a whole pair to one or two other whole pairs.
ExchangeScheduleTransfer paired_transfer(Draw& draw, std::uint16_t tile_count, std::size_t index) {
  const std::uint32_t pairs = tile_count / 2u;
  ExchangeScheduleTransfer transfer;
  transfer.width = ExchangeItemWidth::Paired64;
  transfer.source = draw.tile(static_cast<std::uint16_t>(2 * pairs));
  transfer.words = 2 * draw.between(paired_min_words / 2, 400);
  transfer.source_addresses = {static_cast<std::uint32_t>(index) * buffer_stride};
  const std::uint32_t address = destination_region + static_cast<std::uint32_t>(index) * buffer_stride;
  const std::uint32_t wanted = 1 + draw.below(2);
  for (std::uint32_t attempt = 0; attempt < 4 * pairs && transfer.destinations.size() < 2 * wanted; ++attempt) {
    const auto pair = static_cast<std::uint16_t>(draw.below(pairs));
    if (pair != transfer.source / 2 && !names_tile(transfer, static_cast<std::uint16_t>(2 * pair))) {
      transfer.destinations.push_back({static_cast<std::uint16_t>(2 * pair), address});
      transfer.destinations.push_back({static_cast<std::uint16_t>(2 * pair + 1), address});
    }
  }
  if (transfer.destinations.empty()) {
    const std::uint16_t pair = transfer.source / 2 == 0 ? 1 : 0;
    transfer.destinations = {{static_cast<std::uint16_t>(2 * pair), address},
                             {static_cast<std::uint16_t>(2 * pair + 1), address}};
  }
  return transfer;
}

// Buffers from a pool of three per tile, so that transfers write what others
// read or write.
ExchangeScheduleTransfer hazard_transfer(Draw& draw, std::uint16_t tile_count) {
  constexpr std::uint32_t pool_stride = 0x800;
  ExchangeScheduleTransfer transfer;
  transfer.source = draw.tile(tile_count);
  transfer.words = draw.between(1, pool_stride / 4);
  transfer.source_addresses = {draw.below(3) * pool_stride};
  add_destinations(transfer, draw, tile_count, 1 + draw.below(2), draw.below(3) * pool_stride);
  return transfer;
}

ExchangeScheduleTransfer family_transfer(PhaseFamily family, Draw& draw, std::uint16_t tile_count, std::size_t index) {
  switch (family) {
    case PhaseFamily::PointToPoint:
      return word_transfer(draw, tile_count, index, 1);
    case PhaseFamily::Multicast:
      return word_transfer(draw, tile_count, index, 2 + draw.below(3));
    case PhaseFamily::Paired:
      return paired_transfer(draw, tile_count, index);
    case PhaseFamily::Repeat: {
      ExchangeScheduleTransfer transfer = word_transfer(draw, tile_count, index, 1 + draw.below(2));
      const std::uint32_t iterations = 2 + draw.below(3);
      for (std::uint32_t iteration = 1; iteration < iterations; ++iteration) {
        transfer.source_addresses.push_back(transfer.source_addresses.front() + iteration * repeat_stride);
      }
      return transfer;
    }
    case PhaseFamily::Loopback: {
      ExchangeScheduleTransfer transfer = word_transfer(draw, tile_count, index, 1 + draw.below(2), loopback_min_words);
      transfer.destinations.push_back(
          {transfer.source, loopback_region + static_cast<std::uint32_t>(index) * buffer_stride});
      return transfer;
    }
    case PhaseFamily::Hazards:
      return hazard_transfer(draw, tile_count);
  }
  return {};
}

}  // namespace

std::string_view family_name(PhaseFamily family) {
  switch (family) {
    case PhaseFamily::PointToPoint:
      return "point-to-point";
    case PhaseFamily::Multicast:
      return "multicast";
    case PhaseFamily::Paired:
      return "paired";
    case PhaseFamily::Repeat:
      return "repeat";
    case PhaseFamily::Loopback:
      return "loopback";
    case PhaseFamily::Hazards:
      return "hazards";
  }
  return "";
}

std::optional<PhaseFamily> family_named(std::string_view name) {
  for (const PhaseFamily family : phase_families) {
    if (family_name(family) == name) {
      return family;
    }
  }
  return std::nullopt;
}

GeneratedPhase generated_phase(PhaseFamily family, std::uint32_t seed, std::size_t max_transfers) {
  Draw draw(seed);
  GeneratedPhase phase;
  // Hazards crowd few tiles so that buffers meet; multicasts need five tiles.
  const std::uint32_t most_tiles = family == PhaseFamily::Hazards ? 6 : 16;
  phase.tile_count = static_cast<std::uint16_t>(draw.between(5, most_tiles));
  if (family == PhaseFamily::Paired) {
    phase.tile_count = static_cast<std::uint16_t>(phase.tile_count & ~1u);
  }
  phase.problem.phase = seed;
  const std::size_t count = 1 + draw.below(static_cast<std::uint32_t>(max_transfers));
  for (std::size_t index = 0; index < count; ++index) {
    phase.problem.transfers.push_back(family_transfer(family, draw, phase.tile_count, index));
  }
  return phase;
}

}  // namespace ploverkit_quality
