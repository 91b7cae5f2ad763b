#include "ipu_exchange/topology.hpp"

#include <algorithm>
#include <utility>

namespace ipu_exchange {
namespace {

// Receive sources are written as 13-bit XPIC values, and the value 0x640
// marks a teardown, so a tile with such an id could never be named as the
// source of a receive.
constexpr std::uint16_t source_limit = 0x2000;
constexpr std::uint16_t teardown_source = 0x640;

bool names_a_source(std::uint16_t physical) { return physical < source_limit && physical != teardown_source; }

// Physical id of a C600 logical tile: pairs of tiles run up and down alternate
// columns, 23 pairs per column, 32 columns.
std::uint16_t c600_physical(std::uint16_t logical) {
  const int pair = logical >> 1;
  const int column = pair / 23;
  const int step = pair % 23;
  const int row = column % 2 == 0 ? step : 22 - step;
  return static_cast<std::uint16_t>(64 * row + 4 * (column / 2) + 2 * (logical & 1) + (column & 1));
}

}  // namespace

std::expected<Topology, ExchangeError> Topology::create(std::vector<std::uint16_t> physical) {
  if (physical.empty()) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  if (!std::ranges::all_of(physical, names_a_source)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  // Logical id per physical id, to reject repeats and to resolve partners.
  // Sized to cover every id and its partner (XOR 2 stays within the same
  // block of four ids).
  const std::size_t id_bound = (std::ranges::max(physical) | 3u) + 1u;
  std::vector<std::optional<std::uint16_t>> logical_of(id_bound);
  for (std::size_t logical = 0; logical < physical.size(); ++logical) {
    auto& slot = logical_of[physical[logical]];
    if (slot.has_value()) {
      return std::unexpected(ExchangeError::receiver_set());
    }
    slot = static_cast<std::uint16_t>(logical);
  }
  std::vector<std::optional<std::uint16_t>> partner(physical.size());
  for (std::size_t logical = 0; logical < physical.size(); ++logical) {
    partner[logical] = logical_of[physical[logical] ^ 2u];
  }
  return Topology(std::move(physical), std::move(partner));
}

const Topology& Topology::c600() {
  static const Topology table = [] {
    std::vector<std::uint16_t> physical(c600_tile_count);
    for (std::size_t logical = 0; logical < physical.size(); ++logical) {
      physical[logical] = c600_physical(static_cast<std::uint16_t>(logical));
    }
    // The C600 map is a permutation of 0..1471, so construction cannot fail.
    return *create(std::move(physical));
  }();
  return table;
}

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t logical) const {
  if (!contains(logical) || !partner_[logical].has_value()) {
    return std::unexpected(ExchangeError::tile(logical));
  }
  return *partner_[logical];
}

}  // namespace ipu_exchange
