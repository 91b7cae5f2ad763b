#pragma once
// Matching-wave order: a candidate transfer order for phases in which every
// transfer has exactly one destination. The transfers are cut into waves;
// each wave is a maximum matching between sending and receiving tiles among
// the transfers whose dependencies are satisfied, so that within a wave no
// tile sends twice and no tile receives twice. The improvement search
// materialises the order and keeps it only if the schedule gets shorter.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"

namespace ipu_codegen::exchange::order {

// Layer of a sending tile that the current layering did not reach, or whose
// augmenting paths are exhausted.
inline constexpr std::uint32_t unreached_layer = std::numeric_limits<std::uint32_t>::max();

// The ready transfers of one wave listed per sending tile, most urgent first:
// the list of tile s is transfers[offsets[s], offsets[s + 1]).
struct WaveReadyLists {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> transfers;

  [[nodiscard]] std::span<const std::uint32_t> of(std::uint16_t tile) const {
    return std::span(transfers).subspan(offsets[tile], offsets[tile + 1] - offsets[tile]);
  }
};

// A matching of one wave between sending tiles and receiving tiles, with the
// layers of the current Hopcroft-Karp round. All tables have one entry per
// tile; the order builder keeps one matching for all waves and empties it
// after each, and a round sets the layer of every tile it reads first.
struct WaveMatching {
  explicit WaveMatching(std::uint16_t tile_count)
      : sender_transfer(tile_count), receiver_sender(tile_count), layers(tile_count, unreached_layer) {}

  // The transfer a sending tile is matched by.
  std::vector<std::optional<std::uint32_t>> sender_transfer;
  // The sending tile a receiving tile is matched to.
  std::vector<std::optional<std::uint16_t>> receiver_sender;
  std::vector<std::uint32_t> layers;
};

// Tries to extend the matching from the free sending tile `sender` along the
// layered graph: takes the first of its listed transfers whose destination is
// free, or is matched to a tile one layer further out from which the matching
// can be extended in turn. Returns whether it did; a tile that fails gets the
// unreached layer so that later paths skip it. destination_tiles holds the
// only destination tile of every transfer, by transfer index.
bool augment_ready_matching(std::uint16_t sender, const WaveReadyLists& ready,
                            std::span<const std::uint16_t> destination_tiles, WaveMatching& matching);

// The matching-wave order of the phase, or nothing when the phase has fewer
// than two transfers, a transfer without exactly one destination, a transfer
// with no whole number of items, or a tile so busy that waves would be
// pointless (its send or receive count above twice the transfers per
// matchable tile). Ties inside waves follow the transfers' positions in
// current_order (the current best schedule's append order). The result is a
// permutation of all transfer indices that keeps every data dependency.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count, std::span<const std::uint32_t> current_order,
    const MemoryDependencies* dependencies = nullptr);

}  // namespace ipu_codegen::exchange::order
