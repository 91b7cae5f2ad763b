#pragma once
// ExchangeRow: a short fixed-size program of one tile for one transfer. Every
// row starts with the phase-entry Sync (0x41800003) and has a Return after its
// last instruction; the words after the Return are 0. Cycles inside a row
// count from its Sync. A sender row holds the send instructions of one
// transfer, a receiver row the receive controls of one receiver.
#include <array>
#include <cstddef>
#include <cstdint>

namespace ipu_exchange {

inline constexpr std::size_t exchange_row_words = 9;

using ExchangeRow = std::array<std::uint32_t, exchange_row_words>;

}  // namespace ipu_exchange
