#pragma once
// What both order constructions derive from a phase before they build an
// order: each transfer's position in the current best schedule, and the
// dependency graph of the phase as successor lists with in-degrees, which the
// greedy materialization walks too. A transfer is ready when it is unplaced
// and its in-degree is 0; placing it releases its successors.
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "ipu_codegen/exchange/memory_dependencies.hpp"

namespace ipu_codegen::exchange::order {

// Position of a transfer that the current order does not contain: after all
// the others.
inline constexpr std::uint64_t absent_position = std::numeric_limits<std::uint64_t>::max();

// Per transfer, its index in current_order, or absent_position. Entries of
// current_order that are not transfer indices are ignored.
[[nodiscard]] std::vector<std::uint64_t> transfer_positions(std::span<const std::uint32_t> current_order,
                                                            std::size_t transfer_count);

// The dependency set as flat successor lists: the successors of transfer t
// are successors[offsets[t], offsets[t + 1]), ascending.
class TransferGraph {
 public:
  TransferGraph(const MemoryDependencies& dependencies, std::size_t transfer_count);

  [[nodiscard]] std::span<const std::uint32_t> successors(std::uint32_t transfer) const {
    return std::span(successors_).subspan(offsets_[transfer], offsets_[transfer + 1] - offsets_[transfer]);
  }
  // Number of predecessors not yet released.
  [[nodiscard]] std::uint32_t in_degree(std::uint32_t transfer) const { return in_degrees_[transfer]; }

  // Releases the successors of a placed transfer and calls ready(successor)
  // for every one that has no unreleased predecessor left, in ascending order.
  template <typename Ready>
  void release(std::uint32_t transfer, Ready&& ready) {
    for (const std::uint32_t successor : successors(transfer)) {
      if (--in_degrees_[successor] == 0) {
        ready(successor);
      }
    }
  }

 private:
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> successors_;
  std::vector<std::uint32_t> in_degrees_;
};

}  // namespace ipu_codegen::exchange::order
