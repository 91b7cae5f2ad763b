#pragma once
// ExchangeActivity: one timed use of a tile's exchange, as the materialised
// schedule places it and the phase result reports it. Activities are small
// plain values compared on every field (the bench's determinism check).
#include <cstdint>
#include <string_view>

#include "ipu_codegen/exchange/snapshot.hpp"

namespace ipu_codegen::exchange {

enum class ExchangeActivityKind : std::uint8_t {
  Send,         // the source tile sending the payload
  Receive,      // a destination tile receiving it
  PartnerBusy,  // the paired partner of a Paired64 source, held busy while the source sends
};

// The variant name, as reports print it: "Send", "Receive" or "PartnerBusy".
[[nodiscard]] std::string_view activity_kind_name(ExchangeActivityKind kind);

struct ExchangeActivity {
  std::uint32_t transfer = 0;
  std::uint32_t start_cycle = 0;
  // One past the last cycle in which the activity occupies the tile's bus.
  std::uint32_t end_cycle = 0;
  // One past the last cycle in which the activity accesses the tile's memory.
  std::uint32_t memory_end_cycle = 0;
  // The source address for a send, the destination address for a receive.
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint16_t destination_count = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

}  // namespace ipu_codegen::exchange
