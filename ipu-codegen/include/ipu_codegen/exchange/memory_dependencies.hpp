#pragma once
// Data hazards between the transfers of a phase. Two transfers that touch
// overlapping bytes of one tile's memory, at least one of them writing (a
// destination), must keep their order from the problem: read after write,
// write after read and write after write. Every order the scheduler builds or
// evaluates respects the dependency set computed here.
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_codegen/exchange/pending_transfer.hpp"

namespace ipu_codegen::exchange {

// Transfer `later` must follow transfer `earlier`; earlier < later always.
struct MemoryDependency {
  std::uint32_t earlier = 0;
  std::uint32_t later = 0;

  friend auto operator<=>(const MemoryDependency&, const MemoryDependency&) = default;
};

// The dependency set: ordered by earlier, then later, without duplicates.
using MemoryDependencies = std::vector<MemoryDependency>;

// Every read of a source span (each Repeat source address) and every write of
// a destination span, examined per tile in transfer order. A write depends on
// the previous writer of the same bytes and on every reader since; a read on
// the previous writer. Byte ranges that only touch do not conflict, and a
// transfer never depends on itself.
//
// Precondition: every source and destination tile is below tile_count (the
// snapshot check guarantees it).
[[nodiscard]] MemoryDependencies memory_dependencies(std::span<const PendingTransfer> transfers,
                                                     std::uint16_t tile_count);

// The stages of one scheduling call all need the dependency set of the same
// transfers; the driver computes it once and hands it down as `known`. A
// stage called on its own passes nothing and gets the set computed into
// `storage`.
[[nodiscard]] const MemoryDependencies& known_or_computed_dependencies(const MemoryDependencies* known,
                                                                       std::span<const PendingTransfer> transfers,
                                                                       std::uint16_t tile_count,
                                                                       MemoryDependencies& storage);

}  // namespace ipu_codegen::exchange
