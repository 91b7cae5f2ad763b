#pragma once
// Topology: where every logical tile of the target sits on the card.
//
// A topology is a table of physical tile ids indexed by logical tile id. The
// physical id encodes the tile's place (row, column pair, side of the tile
// pair, column parity), and from two physical ids follow the exchange
// direction of a send and the number of cycles from the send to the
// receiver's input multiplexer. The routes (exchange_route.hpp) build on it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ipu_exchange/exchange_error.hpp"

namespace ipu_exchange {

// Number of tiles of a C600 card.
inline constexpr std::size_t c600_tile_count = 1472;

class Topology {
 public:
  // Takes over the physical ids, indexed by logical id. Fails with ReceiverSet
  // when the table is empty or holds a physical id twice, and also when an id
  // cannot be named as a receive source (13 bits, and 0x640 reads as a
  // teardown), since routes from such a tile would be silently wrong.
  [[nodiscard]] static std::expected<Topology, ExchangeError> create(std::vector<std::uint16_t> physical);

  // The 1472-tile C600 card. Built once; every call returns the same table.
  [[nodiscard]] static const Topology& c600();

  [[nodiscard]] std::size_t tile_count() const { return physical_.size(); }
  [[nodiscard]] bool contains(std::uint16_t logical) const { return logical < physical_.size(); }
  [[nodiscard]] std::span<const std::uint16_t> physical() const { return physical_; }
  // The physical id of a logical tile; the tile must be below tile_count().
  [[nodiscard]] std::uint16_t physical(std::uint16_t logical) const { return physical_[logical]; }

  // The logical tile whose physical id is physical(logical) XOR 2, the other
  // tile of the pair. Tile(logical) when the tile is out of range or its
  // partner is not in the table.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> paired_logical(std::uint16_t logical) const;

 private:
  Topology(std::vector<std::uint16_t> physical, std::vector<std::optional<std::uint16_t>> partner)
      : physical_(std::move(physical)), partner_(std::move(partner)) {}

  std::vector<std::uint16_t> physical_;
  // Pair partner per logical id, resolved once at construction because the
  // paired routes look it up for every receiver.
  std::vector<std::optional<std::uint16_t>> partner_;
};

// Bit fields of a physical tile id and the exchange geometry built on them.
namespace physical_tile {

// Row of the tile in its column. Route rows read bits 6..11.
constexpr std::int32_t row(std::uint16_t id) { return (id >> 6) & 0x1F; }
constexpr std::int32_t route_row(std::uint16_t id) { return (id >> 6) & 0x3F; }
// Index of the column pair, 0 to 15.
constexpr std::int32_t pair_column(std::uint16_t id) { return (id >> 2) & 0xF; }
// Which half of the columns the tile lies in (pair columns 0..7 or 8..15).
constexpr std::int32_t half(std::uint16_t id) { return (id >> 5) & 1; }
// Which tile of its tile pair; the partner has this bit flipped.
constexpr std::int32_t side(std::uint16_t id) { return (id >> 1) & 1; }
// Low bit of the column number (column = 2 * pair_column + parity).
constexpr std::int32_t parity(std::uint16_t id) { return id & 1; }
// The two halves are numbered towards each other, so fold runs 0..7 in each.
constexpr std::int32_t fold(std::uint16_t id) {
  const std::int32_t column = pair_column(id);
  return column < 8 ? column : 15 - column;
}

// Signed lateral distance from sender to receiver along the exchange; its sign
// chooses the direction and its size adds to the multiplexer delay.
constexpr std::int32_t lateral_distance(std::uint16_t sender, std::uint16_t receiver) {
  const bool same_parity = half(receiver) == parity(receiver);
  const std::int32_t side_term = side(receiver) == 1 ? (same_parity ? 2 : 4) : (same_parity ? 1 : 5);
  return 6 * (fold(receiver) - fold(sender) - (parity(sender) ^ half(sender))) + side_term;
}

}  // namespace physical_tile

// The exchange direction (send control 1 or 2) of a send from sender to
// receiver, both physical ids.
constexpr std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return physical_tile::lateral_distance(sender, receiver) > 0 ? 1 : 2;
}

// Cycles from a send instruction on sender to the arrival of its first word at
// the input multiplexer of receiver (physical ids), relative to a fixed
// reference; may be negative. Over all C600 pairs it lies within -78..112.
constexpr std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  using namespace physical_tile;
  const std::int32_t spine =
      half(sender) == half(receiver) ? (pair_column(sender) & 7) + 1 : 16 - (pair_column(sender) & 7);
  const std::int32_t lateral = lateral_distance(sender, receiver);
  return 3 + 8 * half(sender) + 4 * fold(sender) - 4 * fold(receiver) - pair_column(receiver) + spine +
         2 * (row(sender) - row(receiver)) + (lateral < 0 ? -lateral : lateral) - 34;
}

}  // namespace ipu_exchange
