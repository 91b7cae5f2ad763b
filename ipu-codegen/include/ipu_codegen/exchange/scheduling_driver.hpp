#pragma once
// The scheduling driver: one call schedules one phase. It lowers the
// snapshot transfers, derives each tile's receive configuration, builds the
// greedy schedule (again with incremental instruction-alignment checks when
// the first one cannot be encoded), improves it, finishes every tile's
// program and assembles the phase result.
//
// schedule_exchange_problem is a pure function of its arguments: it builds all
// of its own state and shares nothing between calls, so equal inputs give
// equal outputs (the bench's determinism check relies on it).
#include <cstdint>
#include <expected>
#include <span>

#include "ipu_codegen/exchange/improvement_search.hpp"
#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/materialized_schedule.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/physical_phase.hpp"
#include "ipu_codegen/exchange/receive_configuration.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_codegen::exchange {

// Schedules one phase on the first tile_count tiles of the C600 card.
[[nodiscard]] std::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

// Per tile, the destination entries naming it, and the address of its only
// receive when that receive is point to point.
[[nodiscard]] std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// The greedy schedule, improved.
[[nodiscard]] std::expected<ImprovementResult, ExchangeLoweringError> optimize_pending_schedule(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count);

// The greedy schedule, materialised with deferred encodability checks and,
// only when its programs fail the instruction alignment, again with checks at
// every placement.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, const MemoryDependencies* dependencies = nullptr);

}  // namespace ipu_codegen::exchange
