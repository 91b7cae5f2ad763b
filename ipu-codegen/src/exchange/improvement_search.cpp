#include "ipu_codegen/exchange/improvement_search.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/endpoint_work.hpp"
#include "ipu_codegen/exchange/order/critical_neighborhood.hpp"
#include "ipu_codegen/exchange/order/matching_wave.hpp"
#include "ipu_codegen/exchange/order_materialization.hpp"

namespace ipu_codegen::exchange {
namespace {

// The candidate's schedule when it materialises, is strictly shorter and
// its programs encode. The horizon is looked at first: finishing encodes and
// checks every tile, and most candidates are rejected on their horizon.
std::optional<MaterializedSchedule> shorter_schedule(const ipu_exchange::Topology& topology,
                                                     std::span<const PendingTransfer> transfers,
                                                     const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                                     std::span<const std::uint32_t> candidate,
                                                     const MaterializedSchedule& current,
                                                     const MemoryDependencies& dependencies) {
  // Placed without alignment checks, the current order would come out as
  // the current schedule again: no shorter.
  if (!current.alignment_checked && std::ranges::equal(candidate, current.order)) {
    return std::nullopt;
  }
  const std::uint32_t current_horizon = current.horizon_cycles;
  auto placed =
      place_order_if_shorter(topology, transfers, receive, tile_count, candidate, current_horizon, &dependencies);
  if (!placed) {
    return std::nullopt;
  }
  auto programs = placed->builder.finish();
  if (!programs) {
    return std::nullopt;
  }
  placed->programs = std::move(*programs);
  return std::move(*placed);
}

}  // namespace

ImprovementResult improve_pending_schedule(const ipu_exchange::Topology& topology,
                                           std::span<const PendingTransfer> transfers,
                                           const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                           MaterializedSchedule schedule, const MemoryDependencies* dependencies) {
  MemoryDependencies computed;
  const MemoryDependencies& pairs = known_or_computed_dependencies(dependencies, transfers, tile_count, computed);
  ImprovementResult result{std::move(schedule), "full-duplex", 0, 0, 0, 0};
  result.initial_horizon_cycles = result.schedule.horizon_cycles;
  result.endpoint_lower_bound_cycles = endpoint_work_lower_bound(transfers, tile_count);

  if (const auto waves =
          order::point_to_point_matching_wave_order(transfers, tile_count, result.schedule.order, &pairs)) {
    ++result.candidates_evaluated;
    if (auto better = shorter_schedule(topology, transfers, receive, tile_count, *waves, result.schedule, pairs)) {
      result.schedule = std::move(*better);
      result.strategy = "matching-waves";
    }
  }

  for (;;) {
    std::optional<std::vector<std::uint32_t>> candidate;
    if (transfers.size() >= 2) {
      candidate = order::critical_neighborhood_order(transfers, tile_count, result.schedule.order,
                                                     result.schedule.placements, &pairs);
    }
    // Without a candidate the current order is the candidate, which ends the
    // search as an unchanged order does.
    if (!candidate || std::ranges::equal(*candidate, result.schedule.order)) {
      break;
    }
    ++result.candidates_evaluated;
    auto better = shorter_schedule(topology, transfers, receive, tile_count, *candidate, result.schedule, pairs);
    if (!better) {
      break;
    }
    result.schedule = std::move(*better);
    result.strategy = "critical-neighborhood";
    ++result.neighborhood_improvements;
  }
  return result;
}

}  // namespace ipu_codegen::exchange
