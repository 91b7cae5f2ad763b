#pragma once
// Exchange routes: the instruction rows that carry one transfer.
//
// A route turns a sender tile, its receiver tiles and a count into rows: short
// fixed-size programs (a Sync, the instructions, a Return, zero padding) that
// the tile program schedule later places at a cycle offset. The sender row
// puts the payload on the exchange; each receiver row sets the receive
// controls that take it in. Cycles inside a row count from its Sync.
//
// Route kinds: point to point (one receiver, its source id patched in later
// by finalize_point_receiver), multicast (32-bit words to one or more tiles)
// and paired multicast (64-bit items to complete tile pairs, one
// paired_receiver_row per receiver). Route assembly is on the scheduler's
// hottest path: a point-to-point route allocates nothing, a multicast only
// its list of receiver rows.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/exchange_row.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange {

struct ExchangeRoute {
  ExchangeRow sender_row{};
  // One row per receiver, in the order of the receiver list given.
  std::vector<ExchangeRow> receiver_rows;

  friend bool operator==(const ExchangeRoute&, const ExchangeRoute&) = default;
};

// The receiver row of a point-to-point route before the source tile is known:
// words[patch_index] is the receive-source control whose low 13 bits take the
// physical id of the sending tile.
struct PointReceiver {
  std::uint32_t patch_index = 1;
  std::array<std::uint32_t, 8> words{};

  friend constexpr bool operator==(const PointReceiver&, const PointReceiver&) = default;
};

struct PointRoute {
  ExchangeRow sender_row{};
  PointReceiver receiver;

  friend constexpr bool operator==(const PointRoute&, const PointRoute&) = default;
};

// A route of count words (1 to 4148) from sender to one other receiver, both
// logical tiles. The send is delayed so that the payload reaches the receiver
// at cycle 112 of the row, whatever the distance.
[[nodiscard]] std::expected<PointRoute, ExchangeError> point_to_point(const Topology& topology, std::uint16_t sender,
                                                                      std::uint16_t receiver, std::uint32_t count);

// Completes a point-to-point receiver with the physical id of the sending tile.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const PointReceiver& receiver,
                                                                                std::uint16_t source);

// A route of count words (1 to 4148) from sender to the receivers (distinct
// logical tiles; the sender may be one of two or more). The send starts
// schedule_offset cycles after the earliest cycle at which every receiver can
// take it. Receiver rows carry the pointer value 0x14000, which the scheduler
// overwrites with each destination address.
[[nodiscard]] std::expected<ExchangeRoute, ExchangeError> multicast(const Topology& topology, std::uint16_t sender,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    std::uint32_t count, std::uint32_t schedule_offset);

// A route of count 64-bit items (64 to 4148) from sender to receivers made of
// complete tile pairs, not including the sender or its partner.
[[nodiscard]] std::expected<ExchangeRoute, ExchangeError> paired_multicast(const Topology& topology,
                                                                           std::uint16_t sender,
                                                                           std::span<const std::uint16_t> receivers,
                                                                           std::uint32_t count);

// The receiver row of one tile of a paired route; base is the smallest reach
// over the route's receivers and aligns their timing.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> paired_receiver_row(const Topology& topology,
                                                                            std::uint16_t sender,
                                                                            std::uint16_t receiver, std::uint32_t count,
                                                                            std::int32_t base);

// Writes the tile-memory byte address of the payload into the first Explicit
// send of a sender row. Leaves the row unchanged on failure.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t address);

// Sets the send control (1 to 7) of every send of a sender row. Leaves the row
// unchanged on failure.
[[nodiscard]] std::expected<void, ExchangeError> set_sender_control(ExchangeRow& row, std::uint8_t control);

}  // namespace ipu_exchange
