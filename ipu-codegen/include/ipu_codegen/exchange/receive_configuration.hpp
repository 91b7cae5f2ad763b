#pragma once
// The receive configuration of a phase: per logical tile (tile_count entries)
// how many destination entries name the tile, and the incoming base of a tile
// whose only receive is a point-to-point one. Computed once per scheduling
// call and passed unchanged to every materialisation.
#include <cstdint>
#include <vector>

namespace ipu_codegen::exchange {

struct ReceiveConfiguration {
  // Destination entries, over all pending transfers, that name the tile.
  std::vector<std::uint64_t> receive_counts;
  // The destination address of the tile's only receive when the tile is named
  // by exactly one destination entry and that entry belongs to a transfer with
  // exactly one destination; 0 otherwise.
  std::vector<std::uint32_t> incoming_bases;

  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};

}  // namespace ipu_codegen::exchange
