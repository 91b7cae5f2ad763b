#pragma once
// The improvement search: a local search over transfer orders that tries to
// shorten the greedy schedule of a phase. Candidate orders come from matching
// waves (once) and from repairs around the critical path (until the first
// candidate that does not help); each is materialised from scratch and
// adopted only when its horizon is strictly shorter.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipu_codegen/exchange/materialized_schedule.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/receive_configuration.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_codegen::exchange {

struct ImprovementResult {
  MaterializedSchedule schedule;
  // "full-duplex" (the input schedule), "matching-waves" or "critical-neighborhood".
  std::string_view strategy;
  std::size_t neighborhood_improvements = 0;
  // Candidate orders materialised, adopted or not (the benchmarks report it).
  std::size_t candidates_evaluated = 0;
  std::uint32_t initial_horizon_cycles = 0;
  std::uint32_t endpoint_lower_bound_cycles = 0;
};

// Takes over the greedy schedule (its horizon set) and returns the best
// schedule found. Failing candidates are dropped; the search cannot fail.
[[nodiscard]] ImprovementResult improve_pending_schedule(const ipu_exchange::Topology& topology,
                                                         std::span<const PendingTransfer> transfers,
                                                         const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                                         MaterializedSchedule schedule,
                                                         const MemoryDependencies* dependencies = nullptr);

}  // namespace ipu_codegen::exchange
