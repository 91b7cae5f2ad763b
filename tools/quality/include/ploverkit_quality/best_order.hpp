#pragma once
// The best order of a tiny phase: every order of its transfers that keeps the
// data dependencies is materialised, and the shortest horizon wins. The
// scheduler's own schedule is always the materialisation of one such order,
// so the best order is a floor for what any order search could reach; beside
// the lower bound it tells how much of a gap is the bound's and how much the
// heuristic's.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/receive_configuration.hpp"
#include "ipu_exchange/topology.hpp"

namespace ploverkit_quality {

struct BestOrder {
  std::vector<std::uint32_t> order;
  std::uint32_t horizon_cycles = 0;
  // Dependency-respecting orders materialised, and how many of them failed.
  std::size_t orders = 0;
  std::size_t failed_orders = 0;
};

// Tries every topological order (n! at most: keep n small). An order's
// horizon is its materialisation with deferred alignment checks, or, when
// its programs fail the instruction alignment, with checks at every
// placement, as the scheduler itself does. Fails with the last error when no
// order can be materialised.
[[nodiscard]] std::expected<BestOrder, ipu_codegen::exchange::ExchangeLoweringError> best_order(
    const ipu_exchange::Topology& topology, std::span<const ipu_codegen::exchange::PendingTransfer> transfers,
    const ipu_codegen::exchange::ReceiveConfiguration& receive, std::uint16_t tile_count);

// The dependency-respecting order that takes, among the transfers whose
// predecessors are all placed, the one with the smallest rank (ties by
// index). Ranks 0, 1, 2, ... give the input order.
[[nodiscard]] std::vector<std::uint32_t> ranked_order(std::span<const ipu_codegen::exchange::PendingTransfer> transfers,
                                                      std::uint16_t tile_count, std::span<const std::uint64_t> ranks);

}  // namespace ploverkit_quality
