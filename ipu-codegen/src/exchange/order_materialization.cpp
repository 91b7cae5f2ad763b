/*
 * Replays a caller-chosen order of transfers into a fresh MaterializedSchedule, rejecting any
 * order that is not a permutation respecting the memory dependency pairs. Each transfer is
 * appended at the latest completion cycle of its predecessors, with one per-tile last-transfer
 * record shared by the whole pass. place_schedule_order returns the placed schedule,
 * materialize_schedule_order also finishes the builder's phase programs, and
 * place_order_if_shorter abandons the replay once any touched tile horizon reaches a bound and
 * keeps only schedules that end before it.
 */
#include "ipu_codegen/exchange/order_materialization.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

// Shared by the out-of-range, repeated and predecessor-not-yet-placed cases.
ExchangeLoweringError not_topological() {
  return ExchangeLoweringError::invariant("exchange order is not a topological permutation");
}

// Inverts each pair so a transfer can find its predecessors; every pair's later index must be
// below transfer_count.
std::vector<std::vector<std::uint32_t>> predecessor_lists(std::size_t transfer_count,
                                                          const MemoryDependencies& dependencies) {
  std::vector<std::vector<std::uint32_t>> predecessors(transfer_count);
  for (const MemoryDependency& pair : dependencies) {
    predecessors[pair.later].push_back(pair.earlier);
  }
  return predecessors;
}

// The largest horizon among the tiles the transfer just placed occupies.
std::uint32_t touched_horizon(const ipu_exchange::PhaseProgramBuilder& builder, const PendingTransfer& t) {
  std::uint32_t horizon = builder.schedule(t.source).horizon();
  if (t.paired_source) {
    horizon = std::max(horizon, builder.schedule(*t.paired_source).horizon());
  }
  for (const auto& destination : t.destinations) {
    horizon = std::max(horizon, builder.schedule(destination.tile).horizon());
  }
  return horizon;
}

// Places `order` into the empty `schedule` and sets its horizon; returns
// false when it stopped early because a tile horizon reached horizon_bound
// (tile horizons only grow, so the finished schedule could not end before
// the bound).
std::expected<bool, ExchangeLoweringError> place_order_below(
    MaterializedSchedule& schedule, const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::uint32_t> order,
    bool incremental_alignment, const MemoryDependencies* dependencies, std::optional<std::uint32_t> horizon_bound) {
  // A length mismatch is reported as overflow; every other bad order is reported as not
  // topological.
  if (order.size() != transfers.size()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  std::vector<TileLastTransfers> last_transfers(tile_count);
  // Storage the dependency lookup may fill when no pairs are passed in; it outlives the
  // predecessor lists built from it.
  MemoryDependencies computed;
  const auto predecessors = predecessor_lists(
      transfers.size(), known_or_computed_dependencies(dependencies, transfers, tile_count, computed));
  std::vector<std::optional<std::uint32_t>> completions(transfers.size());
  for (const std::uint32_t x : order) {
    // With the size check above, rejecting out-of-range and repeated indices makes the order a
    // permutation.
    if (x >= transfers.size() || completions[x]) {
      return std::unexpected(not_topological());
    }
    std::uint32_t ready_cycle = 0;
    // A predecessor with no completion yet comes later in the order, so the order breaks the
    // dependency. Predecessors completing at 40 and 55 give ready_cycle 55; none gives 0.
    for (const std::uint32_t predecessor : predecessors[x]) {
      if (!completions[predecessor]) {
        return std::unexpected(not_topological());
      }
      ready_cycle = std::max(ready_cycle, *completions[predecessor]);
    }
    // The completion is kept for the successors; last_transfers carries per-tile state from one
    // append to the next, so it lives across the loop.
    IPU_TRY_ASSIGN(completions[x], schedule.append(topology, transfers, receive, x, ready_cycle, incremental_alignment,
                                                   last_transfers));
    // Only the tiles of the transfer just placed can have grown, so checking them suffices; with a
    // bound of 200 a touched horizon of 200 stops the replay.
    if (horizon_bound && touched_horizon(schedule.builder, transfers[x]) >= *horizon_bound) {
      return false;
    }
  }
  // Set only when every transfer was placed; an early stop leaves horizon_cycles untouched.
  schedule.horizon_cycles = schedule.builder.event_cycles();
  return true;
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> place_schedule_order(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::uint32_t> order,
    bool incremental_alignment, const MemoryDependencies* dependencies) {
  MaterializedSchedule schedule(tile_count, transfers);
  IPU_TRY(place_order_below(schedule, topology, transfers, receive, tile_count, order, incremental_alignment,
                            dependencies, std::nullopt));
  return schedule;
}

std::optional<MaterializedSchedule> place_order_if_shorter(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::uint32_t> order,
    std::uint32_t horizon_bound, const MemoryDependencies* dependencies) {
  std::optional<MaterializedSchedule> schedule(std::in_place, tile_count, transfers);
  const auto complete =
      place_order_below(*schedule, topology, transfers, receive, tile_count, order, false, dependencies, horizon_bound);
  // An error, an early stop or a finished schedule ending at or after the bound all yield nullopt,
  // and the error itself is dropped.
  if (!complete || !*complete || schedule->horizon_cycles >= horizon_bound) {
    return std::nullopt;
  }
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::uint32_t> order,
    bool incremental_alignment, const MemoryDependencies* dependencies) {
  IPU_TRY_ASSIGN(MaterializedSchedule schedule, place_schedule_order(topology, transfers, receive, tile_count, order,
                                                                     incremental_alignment, dependencies));
  // Finishing can fail, and that error is passed on in place of the schedule.
  IPU_TRY_ASSIGN(ipu_exchange::PhasePrograms programs, schedule.builder.finish());
  schedule.programs = std::move(programs);
  return schedule;
}

}  // namespace ipu_codegen::exchange
