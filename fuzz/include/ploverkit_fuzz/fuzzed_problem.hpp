#pragma once
// A compact byte code for small scheduling problems, so that a fuzzer's
// mutations land on valid problems far more often than on JSON syntax.
//
// Byte 0 picks the tile count (2..16); then each transfer takes a fixed
// record of bytes (fuzzed_transfer_bytes), up to fuzzed_max_transfers; a
// short tail is ignored. Every field is reduced into its legal range and the
// few rules that link fields (distinct destinations, loopback only for Word32
// multicasts whose spans share no memory element, a paired partner inside the
// phase, Paired64 receivers in whole tile pairs) are repaired rather than rejected, so almost every input decodes to
// a problem that passes the transfer rules.
#include <cstdint>
#include <span>

#include "ipu_codegen/exchange/snapshot.hpp"

namespace ploverkit_fuzz {

inline constexpr std::uint16_t fuzzed_max_tiles = 16;
inline constexpr std::size_t fuzzed_max_transfers = 32;
inline constexpr std::size_t fuzzed_max_destinations = 4;
inline constexpr std::size_t fuzzed_max_source_addresses = 4;
// flags, source, words (2), source address (2), then per destination a tile
// byte and an address (2).
inline constexpr std::size_t fuzzed_transfer_bytes = 6 + 3 * fuzzed_max_destinations;

struct FuzzedProblem {
  std::uint16_t tile_count = 0;
  ipu_codegen::exchange::ExchangeScheduleProblem problem;
};

// Empty input gives a problem without transfers on two tiles.
[[nodiscard]] FuzzedProblem decode_fuzzed_problem(std::span<const std::uint8_t> bytes);

}  // namespace ploverkit_fuzz
